// XIO streams over real temporary files and pipes: the stream core and the system-file backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rixtest.hpp"
#include "xio.h"

namespace {

// The host/module layout on x86-64.
static_assert(offsetof(XioLayer, data) == 0);
// These offsets are compiled-in promises to modules built separately from the host: inserting,
// resizing or reordering a field breaks the build here instead of making both sides read different
// bytes. The name at 48 also limits the data union before it to 48 bytes.
static_assert(offsetof(XioLayer, name) == 48);
static_assert(offsetof(XioLayer, nameFree) == 56);
static_assert(offsetof(XioLayer, owns) == 64);
static_assert(offsetof(XioLayer, bomPending) == 68);
static_assert(offsetof(XioLayer, line) == 72);
static_assert(offsetof(XioLayer, column) == 76);
static_assert(offsetof(XioLayer, codePageTable) == 80);
static_assert(offsetof(XioLayer, encoding) == 88);
static_assert(offsetof(XioLayer, offsetStack) == 96);
static_assert(offsetof(XioLayer, baseOffset) == 104);
static_assert(offsetof(XioLayer, deleteOnClose) == 108);
static_assert(offsetof(XioLayer, read) == 112);
static_assert(offsetof(XioLayer, close) == 144);
static_assert(sizeof(XioLayer) == 152);
static_assert(sizeof(XioBookmark) == 16);
static_assert(sizeof(XioHistoryEntry) == 20);
static_assert(offsetof(XioHandle, freeProc) == 8);
static_assert(offsetof(XioHandle, resetProc) == 16);
static_assert(offsetof(XioHandle, bookmarkProc) == 24);
static_assert(offsetof(XioHandle, mode) == 32);
static_assert(offsetof(XioHandle, codePageTable) == 40);
static_assert(offsetof(XioHandle, encoding) == 48);
static_assert(offsetof(XioHandle, bookmarks) == 56);
// The sums follow from the parts before them: sixteen bookmarks of 16 bytes start at 56, so the
// history starts at 312, and its ten entries of 20 bytes end at 512, where the read index sits.
static_assert(offsetof(XioHandle, history) == 56 + 16 * 16);
static_assert(offsetof(XioHandle, readIndex) == 312 + 200);
static_assert(offsetof(XioHandle, writeIndex) == 516);
static_assert(offsetof(XioHandle, pushedBack) == 520);
static_assert(offsetof(XioHandle, pushedBackCount) == 560);
static_assert(offsetof(XioHandle, layers) == 568);
// Ten layers of 152 bytes follow offset 568, which puts top at 2088 and the reference count four
// bytes later. Changing the layer limit or the layer size moves every field from here on.
static_assert(offsetof(XioHandle, top) == 568 + 10 * 152);
static_assert(offsetof(XioHandle, refCount) == 2092);
static_assert(offsetof(XioHandle, mutex) == 2096);
static_assert(offsetof(XioHandle, readFilter) == 2104);
static_assert(offsetof(XioHandle, readFilterData) == 2112);
static_assert(offsetof(XioLayerData, file.fileHandle) == 0);
static_assert(offsetof(XioLayerData, file.bufferFree) == 40);

// Builds test data in which a misplaced read shows up. Multiplying by 7 alone would repeat every
// 256 bytes; the i / 251 term shifts each later block, so byte 0 is 0, byte 256 is 1 and byte 4096
// is 16.
std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    return v;
}

// Asks the kernel for the descriptor's own offset without moving it. This differs from XioTell
// while a stream holds read-ahead, and the tests use the difference to see when the descriptor was
// really moved.
off_t FdPos(int fd) { return lseek(fd, 0, SEEK_CUR); }

class XioTest : public ::testing::Test {
protected:
    rixtest::TempDir dir;
    // Descriptors that belong to the test and not to a stream. A descriptor that a stream closes
    // itself must stay out of this list, or it would be closed twice.
    std::vector<int> fds;

    void TearDown() override {
        for (int fd : fds) close(fd);
    }
    // A file with the given content, opened read-only; the test keeps the descriptor.
    int OpenData(const std::vector<unsigned char> &data, const std::string &name = "data.bin") {
        rixtest::WriteFile(dir.file(name), data);
        int fd = open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC);
        fds.push_back(fd);
        return fd;
    }
    // A read stream over a host-owned descriptor, as the format modules build it.
    XioHandle *ReadStream(int fd) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which a function returning a pointer does not allow.
        XioHandle *xio = nullptr;
        EXPECT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
        // The 0 before the descriptor leaves its ownership with the caller, so closing the stream
        // must not close fd. Several tests check this afterwards with fcntl.
        EXPECT_EQ(XioPushFile(xio, "", 0, fd), KS_OK);
        return xio;
    }
};

TEST_F(XioTest, CreateChecksTheMode) {
    struct Case {
        uint32_t mode;
        KsRc rc;
        uint32_t stored;
    } cases[] = {
        {0, KSERR_ILLEGAL_PARAMETER, 0},
        {XIO_READ | XIO_WRITE, KSERR_ILLEGAL_PARAMETER, 0},
        {XIO_READ | XIO_APPEND, KSERR_ILLEGAL_PARAMETER, 0},
        {XIO_READ, KS_OK, 5},
        {XIO_WRITE, KS_OK, 6},
        {XIO_WRITE | XIO_APPEND, KS_OK, 0x16},
    };
    // The stored column shows that the handle keeps more than the caller's flags, and that append
    // adds bit 0x10 to the write value: 6 becomes 0x16.
    for (const Case &c : cases) {
        // Starts from a non-null value, so the null check below proves that a refused create
        // clears the caller's pointer.
        XioHandle *xio = reinterpret_cast<XioHandle *>(1);
        EXPECT_EQ(XioCreate(&xio, c.mode), c.rc) << c.mode;
        if (c.rc != KS_OK) {
            EXPECT_EQ(xio, nullptr);
            continue;
        }
        ASSERT_NE(xio, nullptr);
        // Four bytes are compared, so the terminating zero of the tag is checked too.
        EXPECT_EQ(std::memcmp(xio->magic, "XIO", 4), 0);
        EXPECT_EQ(xio->mode, c.stored);
        // top is the index of the current layer, so -1 stands for a stream with no layer and 0 for
        // one with a single layer.
        EXPECT_EQ(xio->top, -1);
        EXPECT_EQ(xio->refCount, 1);
        EXPECT_EQ(XioClose(xio), KS_OK);  // no layer: the handle is still freed
    }
}

TEST_F(XioTest, EndOfDataComesWithTheDeliveredCount) {
    XioHandle *xio = ReadStream(OpenData({'a', 'b', 'c', 'd', 'e', 'f'}));
    unsigned char buf[16];
    int32_t n = -1;
    EXPECT_EQ(XioRead(xio, buf, 4, &n), KS_OK);
    EXPECT_EQ(n, 4);
    // Asks for ten bytes with two left. The end-of-data code arrives together with these two
    // bytes, so a caller must use the count before it acts on the return code; only the following
    // read reports zero.
    EXPECT_EQ(XioRead(xio, buf, 10, &n), KSERR_NO_MORE_DATA);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(buf, "ef", 2), 0);
    EXPECT_EQ(XioRead(xio, buf, 10, &n), KSERR_NO_MORE_DATA);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(XioGetByte(xio), -1);
    EXPECT_EQ(XioTell(xio), 6);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, ReadRefusalsLeaveACountOfZero) {
    int fd = OpenData(Pattern(64));
    XioHandle *rd = ReadStream(fd);
    XioHandle *wr = nullptr, *empty = nullptr;
    ASSERT_EQ(XioCreate(&wr, XIO_WRITE), KS_OK);
    // The write stream sits on a read-only descriptor on purpose: the stream's own checks accept a
    // write, and the refusal comes from the system call tested further down.
    ASSERT_EQ(XioPushFile(wr, "", 0, fd), KS_OK);
    ASSERT_EQ(XioCreate(&empty, XIO_READ), KS_OK);
    XioHandle bogus;
    // An all-zero handle lacks the tag that XioCreate stores, so it must be turned away as an
    // illegal handle.
    std::memset(&bogus, 0, sizeof bogus);
    unsigned char buf[8];
    struct Case {
        XioHandle *xio;
        void *buffer;
        int32_t size;
        KsRc rc;
    } cases[] = {
        {rd, buf, 0, KS_OK},
        {rd, buf, -1, KSERR_ILLEGAL_PARAMETER},
        {rd, nullptr, 4, KSERR_ILLEGAL_PARAMETER},
        {wr, buf, 4, KSERR_ILLEGAL_USAGE},
        {empty, buf, 4, KSERR_NO_MORE_DATA},
        {&bogus, buf, 4, KSERR_ILLEGAL_HANDLE},
        {nullptr, buf, 4, KSERR_ILLEGAL_HANDLE},
    };
    for (const Case &c : cases) {
        // 77 is a marker: a zero afterwards shows that XioRead stored the count itself, also when
        // it refuses the call before reading.
        int32_t n = 77;
        EXPECT_EQ(XioRead(c.xio, c.buffer, c.size, &n), c.rc) << c.size;
        EXPECT_EQ(n, 0);
    }
    int32_t w = 77;
    EXPECT_EQ(XioWrite(rd, buf, 4, &w), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(XioWrite(wr, buf, -5, &w), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(XioWrite(wr, nullptr, 4, &w), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(XioWrite(wr, buf, 0, &w), KS_OK);
    XioHandle *wempty = nullptr;
    ASSERT_EQ(XioCreate(&wempty, XIO_WRITE), KS_OK);
    // A stream without layers answers differently by direction: reading reports the end of data,
    // as in the table above, while writing reports that nothing is set up to take the bytes.
    EXPECT_EQ(XioWrite(wempty, buf, 4, &w), KSERR_NOT_INITIALIZED);
    // A write that the descriptor refuses (read-only) fails with no count delivered.
    w = 77;
    EXPECT_EQ(XioWrite(wr, buf, 4, &w), KSERR_FILE_WRITE);
    EXPECT_EQ(w, 0);
    for (XioHandle *x : {rd, wr, empty, wempty}) EXPECT_EQ(XioClose(x), KS_OK);
    // Both rd and wr were layered over fd without owning it, so it must have survived two closes.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

TEST_F(XioTest, SeeksInsideTheReadAheadMakeNoSystemCall) {
    auto data = Pattern(20000);
    int fd = OpenData(data);
    XioHandle *xio = ReadStream(fd);
    unsigned char buf[100];
    int32_t n = 0;
    ASSERT_EQ(XioRead(xio, buf, 100, &n), KS_OK);
    // Only 100 bytes were asked for, but the layer filled its whole buffer, so the descriptor is
    // already at the end of the read-ahead while the stream stands at 100.
    EXPECT_EQ(FdPos(fd), XIO_FILE_BUFFER);
    ASSERT_EQ(XioSeek(xio, 50, XIO_SEEK_SET), KS_OK);
    EXPECT_EQ(FdPos(fd), XIO_FILE_BUFFER);  // the descriptor did not move
    EXPECT_EQ(XioGetByte(xio), data[50]);
    // The byte read at 50 left the position at 51, so ten further is 61. A relative seek counts
    // from the stream's position and not from the descriptor's, which is far ahead.
    ASSERT_EQ(XioSeek(xio, 10, XIO_SEEK_CUR), KS_OK);
    EXPECT_EQ(XioTell(xio), 61);
    EXPECT_EQ(XioGetByte(xio), data[61]);
    ASSERT_EQ(XioSeek(xio, 5000, XIO_SEEK_SET), KS_OK);
    EXPECT_EQ(FdPos(fd), 5000);  // outside the window: buffer emptied, descriptor moved
    EXPECT_EQ(XioGetByte(xio), data[5000]);
    ASSERT_EQ(XioSeek(xio, -10, XIO_SEEK_END), KS_OK);
    EXPECT_EQ(XioTell(xio), 19990);
    EXPECT_EQ(XioGetByte(xio), data[19990]);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, ReadsOfEverySizeDeliverTheFileInOrder) {
    auto data = Pattern(50000);
    XioHandle *xio = ReadStream(OpenData(data));
    std::vector<unsigned char> got;
    // The sizes lie around the 4096 mark and well above it, to mix small reads with ones that
    // cross or exceed it. One round adds up to 42299 bytes; in the second, the 4096-byte request
    // starts at 46398 and gets the last 3602 bytes with the end-of-data code.
    const int32_t sizes[] = {1, 3, 4095, 4096, 4097, 10000, 7, 20000};
    std::vector<unsigned char> buf(20000);
    KsRc rc = KS_OK;
    for (size_t i = 0; rc == KS_OK; i++) {
        int32_t n = -1;
        rc = XioRead(xio, buf.data(), sizes[i % 8], &n);
        // The bytes are appended before the loop looks at rc, because the read that ends the data
        // still delivers some.
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        EXPECT_EQ(XioTell(xio), static_cast<int32_t>(got.size()));
    }
    EXPECT_EQ(rc, KSERR_NO_MORE_DATA);
    EXPECT_EQ(got, data);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, AFailedSeekKeepsThePosition) {
    auto data = Pattern(300);
    int fd = OpenData(data);
    XioHandle *xio = ReadStream(fd);
    struct Case {
        int32_t offset, origin;
        KsRc rc;
    } cases[] = {
        {-1, XIO_SEEK_SET, KSERR_OUT_OF_RANGE},
        {-1000, XIO_SEEK_CUR, KSERR_OUT_OF_RANGE},
        {-1000, XIO_SEEK_END, KSERR_OUT_OF_RANGE},
        {0x7FFFFFFF, XIO_SEEK_END, KSERR_OUT_OF_RANGE},
        {0, 3, KSERR_ILLEGAL_PARAMETER},
    };
    // Once without read-ahead, once with a buffer.
    for (int pass = 0; pass < 2; pass++) {
        // The first pass fails its seeks at position 0, before anything was read. The second seeks
        // to 10 and reads one byte, so the failures happen at 11 with a filled buffer that must
        // survive them.
        if (pass == 1) {
            ASSERT_EQ(XioSeek(xio, 10, XIO_SEEK_SET), KS_OK);
            ASSERT_EQ(XioGetByte(xio), data[10]);
        }
        int32_t before = XioTell(xio);
        for (const Case &c : cases) {
            // With 300 bytes of data, -1000 from the end would be -700, and 0x7FFFFFFF from the
            // end would pass the 32-bit range. Both must be caught before the position changes.
            EXPECT_EQ(XioSeek(xio, c.offset, c.origin), c.rc) << c.offset << "," << c.origin;
            EXPECT_EQ(XioTell(xio), before);
        }
        EXPECT_EQ(XioGetByte(xio), data[before]);
    }
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, AHostDescriptorStaysOpenAtTheStreamPosition) {
    auto data = Pattern(10000);
    int fd = OpenData(data);
    XioHandle *xio = ReadStream(fd);
    unsigned char buf[10];
    ASSERT_EQ(XioRead(xio, buf, 10, nullptr), KS_OK);
    EXPECT_EQ(XioQueryFileHandle(xio), fd);  // drops the read-ahead
    EXPECT_EQ(FdPos(fd), 10);
    // Reading on after the query refills the buffer from offset 10, so handing out the descriptor
    // does not end the stream's use of it.
    ASSERT_EQ(XioRead(xio, buf, 5, nullptr), KS_OK);
    EXPECT_EQ(buf[0], data[10]);
    EXPECT_EQ(XioClose(xio), KS_OK);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    // Closing also gives back unused read-ahead: 10 + 5 bytes were consumed, and the descriptor is
    // left at 15 for its owner.
    EXPECT_EQ(FdPos(fd), 15);
}

TEST_F(XioTest, OpenFileOwnsItsDescriptor) {
    std::string path = dir.file("out.bin");
    XioHandle *wr = nullptr;
    ASSERT_EQ(XioCreate(&wr, XIO_WRITE), KS_OK);
    ASSERT_EQ(XioOpenFile(wr, ("MVS:" + path).c_str()), KS_OK);
    char name[512];
    ASSERT_EQ(XioQueryName(wr, name, sizeof name), KS_OK);
    // The "MVS:" prefix is taken off before the file is opened, and the stored name is the plain
    // path.
    EXPECT_EQ(name, path);
    int32_t w = 0;
    ASSERT_EQ(XioWrite(wr, "hello ", 6, &w), KS_OK);
    EXPECT_EQ(w, 6);
    // Only the low byte of the value is written: 0x100 + 'w' ends up in the file as 'w', and the
    // position grows by one, from 6 to 7.
    ASSERT_EQ(XioWriteByte(wr, 0x100 + 'w'), KS_OK);
    EXPECT_EQ(XioTell(wr), 7);
    int owned = XioQueryFileHandle(wr);
    ASSERT_GE(owned, 0);
    EXPECT_EQ(XioClose(wr), KS_OK);
    EXPECT_EQ(fcntl(owned, F_GETFD), -1);  // closed with the stream

    XioHandle *ap = nullptr;
    // Append mode has to keep the seven bytes "hello w" and continue behind them; the joined text
    // is checked below.
    ASSERT_EQ(XioCreate(&ap, XIO_WRITE | XIO_APPEND), KS_OK);
    ASSERT_EQ(XioOpenFile(ap, path.c_str()), KS_OK);
    ASSERT_EQ(XioWrite(ap, "orld", 4, nullptr), KS_OK);
    EXPECT_EQ(XioClose(ap), KS_OK);
    auto bytes = rixtest::ReadFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");

    XioHandle *rd = nullptr;
    ASSERT_EQ(XioCreate(&rd, XIO_READ), KS_OK);
    EXPECT_EQ(XioOpenFile(rd, ""), KSERR_ILLEGAL_PARAMETER);
    // Neither failed open may leave a layer or a broken handle behind, as the same stream opens
    // the real file next.
    EXPECT_EQ(XioOpenFile(rd, dir.file("missing").c_str()), KSERR_FILE_OPEN);
    ASSERT_EQ(XioOpenFile(rd, path.c_str()), KS_OK);
    ASSERT_EQ(XioSetDeleteOnClose(rd, 1), KS_OK);
    EXPECT_EQ(XioGetByte(rd), 'h');
    EXPECT_EQ(XioClose(rd), KS_OK);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // deleted at close
}

// Opening by name never waits for the other end of a FIFO: what is no regular file is refused.
TEST_F(XioTest, OpenFileRefusesAFifoAtOnce) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both directions matter, since a plain blocking open of a FIFO waits for a writer when
    // reading and for a reader when writing.
    for (uint32_t mode : {XIO_READ, XIO_WRITE, XIO_WRITE | XIO_APPEND}) {
        SCOPED_TRACE(mode);
        // The child's result tells the failures apart: 2 when the stream could not be created, 1
        // when the open gave another code, 0 for the expected refusal.
        EXPECT_EQ(rixtest::RunInChild([&] {
                      XioHandle *xio = nullptr;
                      if (XioCreate(&xio, mode) != KS_OK) return 2;
                      KsRc rc = XioOpenFile(xio, fifo.c_str());
                      XioClose(xio);
                      return rc == KSERR_FILE_OPEN ? 0 : 1;
                  }),
                  0);
    }
}

// A host may hand the descriptor of a pipe whose reader has gone: the write fails, the host lives.
TEST_F(XioTest, WriteToAClosedPipeFailsWithoutEndingTheHost) {
    // Runs in a child process with SIGPIPE back at its default action, which would kill the
    // process on an unguarded write. Exit code 2 means no pipe, 3 no stream, and 4 a wrong result,
    // a nonzero count or a SIGPIPE still pending after the write.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            int p[2];
            if (pipe(p) != 0) _exit(2);
            close(p[0]);
            XioHandle *xio = nullptr;
            if (XioCreate(&xio, XIO_WRITE) != KS_OK || XioPushFile(xio, "", 0, p[1]) != KS_OK) _exit(3);
            int32_t n = -1;
            KsRc rc = XioWrite(xio, "abc", 3, &n);
            sigset_t pending;
            sigpending(&pending);
            XioClose(xio);
            _exit(rc == KSERR_FILE_WRITE && n == 0 && !sigismember(&pending, SIGPIPE) ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(XioTest, PipesDeliverShortReadsAndEndOfData) {
    // Ignored for the whole process, so that the write to a broken pipe at the end of this test
    // returns an error to check.
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds.push_back(p[0]);
    // The write end is captured by value because p is filled again by the second pipe call below.
    std::thread writer([w = p[1]] {
        const char *pieces[] = {"abc", "defg", "h"};
        for (const char *s : pieces) {
            ASSERT_EQ(write(w, s, std::strlen(s)), static_cast<ssize_t>(std::strlen(s)));
            // The pause keeps the pieces apart in the pipe, so the reader meets short reads and
            // not one joined block.
            usleep(20000);
        }
        close(w);
    });
    XioHandle *xio = ReadStream(p[0]);
    unsigned char buf[16] = {};
    int32_t n = 0;
    // Takes "abc" and then three bytes of "defg". A short read from a pipe is not the end of the
    // data, so the stream has to ask again; 'g' stays buffered.
    EXPECT_EQ(XioRead(xio, buf, 6, &n), KS_OK);  // spans two short refills
    EXPECT_EQ(n, 6);
    EXPECT_EQ(std::memcmp(buf, "abcdef", 6), 0);
    // Positions count the bytes read; a seek inside the read-ahead works, one outside cannot.
    EXPECT_EQ(XioTell(xio), 6);
    // The last refill holds positions 3 to 6, so 4 can be reached within the buffer. Position 100
    // would need a seek on the descriptor, which a pipe does not support.
    EXPECT_EQ(XioSeek(xio, 4, XIO_SEEK_SET), KS_OK);
    EXPECT_EQ(XioGetByte(xio), 'e');
    EXPECT_EQ(XioGetByte(xio), 'f');
    EXPECT_EQ(XioSeek(xio, 100, XIO_SEEK_SET), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(XioTell(xio), 6);
    EXPECT_EQ(XioRead(xio, buf, 16, &n), KSERR_NO_MORE_DATA);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(buf, "gh", 2), 0);
    writer.join();
    EXPECT_EQ(XioClose(xio), KS_OK);

    // Writing into a pipe whose reader is gone fails without a count.
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    XioHandle *wr = nullptr;
    ASSERT_EQ(XioCreate(&wr, XIO_WRITE), KS_OK);
    // Passing 1 hands the descriptor to the stream, which is why p[1] is not added to fds.
    ASSERT_EQ(XioPushFile(wr, "pipe", 1, p[1]), KS_OK);
    int32_t w = 77;
    EXPECT_EQ(XioWrite(wr, "xyz", 3, &w), KSERR_FILE_WRITE);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(XioClose(wr), KS_OK);
}

TEST_F(XioTest, LayersStopAtTenAndFallThroughBehindTheDeliveredBytes) {
    int bottom = OpenData({'A', 'B', 'C', 'D', 'E', 'F'}, "bottom");
    int upper = OpenData({'1', '2', '3'}, "upper");
    XioHandle *xio = ReadStream(bottom);
    // Nine pushes on top of the first layer fill indexes 0 to 9. They share one descriptor, which
    // none of them owns, so popping them leaves it open.
    for (int i = 1; i < XIO_MAX_LAYERS; i++) ASSERT_EQ(XioPushFile(xio, "more", 0, upper), KS_OK);
    EXPECT_EQ(XioPushFile(xio, "eleventh", 0, upper), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(xio->top, 9);
    // Eight pops leave one upper layer over the bottom one, the smallest stack that can show a
    // fallthrough.
    for (int i = 2; i < XIO_MAX_LAYERS; i++) ASSERT_EQ(XioPopLayer(xio), KS_OK);
    ASSERT_EQ(xio->top, 1);

    unsigned char buf[8] = {};
    int32_t n = 0;
    // The upper layer gives "123" and ends. The same call pops it and takes "AB" from the layer
    // below, so the caller sees KS_OK and a full count.
    EXPECT_EQ(XioRead(xio, buf, 5, &n), KS_OK);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::memcmp(buf, "123AB", 5), 0);
    EXPECT_EQ(xio->top, 0);
    EXPECT_EQ(xio->refCount, 1);  // a fallthrough pop is not an owner's close
    EXPECT_EQ(XioRead(xio, buf, 8, &n), KSERR_NO_MORE_DATA);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(XioClose(xio), KS_OK);
    EXPECT_EQ(XioPopLayer(nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST_F(XioTest, OffsetStackMovesTheOrigin) {
    auto data = Pattern(1000);
    XioHandle *xio = ReadStream(OpenData(data));
    int32_t step = 0;
    EXPECT_EQ(XioPopOffset(xio, &step), KSERR_NO_MORE_DATA);  // no offset pushed yet
    ASSERT_EQ(XioPushOffset(xio, 100), KS_OK);
    EXPECT_EQ(XioTell(xio), 0);
    EXPECT_EQ(XioGetByte(xio), data[100]);
    // The step is added to the previous origin and not to the current position: one byte was read
    // after 100, yet the new origin is 150 and not 151.
    ASSERT_EQ(XioPushOffset(xio, 50), KS_OK);
    EXPECT_EQ(xio->layers[0].baseOffset, 150);
    EXPECT_EQ(XioGetByte(xio), data[150]);
    ASSERT_EQ(XioSeek(xio, 10, XIO_SEEK_SET), KS_OK);
    EXPECT_EQ(XioTell(xio), 10);
    EXPECT_EQ(XioGetByte(xio), data[160]);
    // The read at 160 left the absolute position at 161. Taking off the step of 50 brings the
    // origin back to 100, so the position reads as 61 with no data skipped.
    ASSERT_EQ(XioPopOffset(xio, &step), KS_OK);
    EXPECT_EQ(step, 50);
    EXPECT_EQ(XioTell(xio), 61);  // no seek: the position now counts from 100
    ASSERT_EQ(XioPopOffset(xio, &step), KS_OK);
    EXPECT_EQ(step, 100);
    EXPECT_EQ(XioPopOffset(xio, nullptr), KSERR_NO_MORE_DATA);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, TellLeavesOutPendingCharacters) {
    auto data = Pattern(100);
    XioHandle *xio = ReadStream(OpenData(data));
    unsigned char buf[3];
    ASSERT_EQ(XioRead(xio, buf, 3, nullptr), KS_OK);
    // Three one-byte characters in the ring, two of them pushed back: read index on the first.
    for (int i = 1; i <= 3; i++) xio->history[i] = XioHistoryEntry{buf[i - 1], 0, 1, i, 1};
    // The entries behind the read index up to the write index are pending, here 2 and 3 with one
    // byte each. The layer has delivered 3 bytes, so the caller's position is 3 - 2 = 1.
    xio->readIndex = 1;
    xio->writeIndex = 3;
    EXPECT_EQ(XioHistoryPendingBytes(xio), 2);
    EXPECT_EQ(XioTell(xio), 1);
    // Wrap-around: pending entries 9, 0 and 1.
    xio->history[9].bytes = 2;
    xio->history[0].bytes = 0;
    xio->history[1].bytes = 1;
    // The pending run crosses the end of the ten-entry ring. The byte counts 2 + 0 + 1 give 3, so
    // the position is 0; an entry may stand for no bytes at all.
    xio->readIndex = 8;
    xio->writeIndex = 1;
    EXPECT_EQ(XioTell(xio), 0);
    // A relative seek counts from the position the caller sees; the ring is emptied.
    xio->readIndex = 1;
    xio->writeIndex = 3;
    // Counts from the visible position 1 and lands on 2. Counting from the layer's raw position 3
    // would land on 4.
    ASSERT_EQ(XioSeek(xio, 1, XIO_SEEK_CUR), KS_OK);
    EXPECT_EQ(xio->readIndex, 0);
    EXPECT_EQ(xio->writeIndex, 0);
    EXPECT_EQ(XioTell(xio), 2);
    EXPECT_EQ(XioGetByte(xio), data[2]);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, PushedBackBytes) {
    XioHandle *xio = ReadStream(OpenData({'x', 'y'}));
    // Fills every slot, so the next push must be refused without disturbing the bytes already
    // held. They come back last in, first out, before any file data.
    for (int i = 0; i < XIO_PUSHBACK; i++) ASSERT_EQ(XioUngetByte(xio, i), KS_OK);
    EXPECT_EQ(XioUngetByte(xio, 99), KSERR_OUT_OF_RESOURCES);
    for (int i = XIO_PUSHBACK - 1; i >= 0; i--) EXPECT_EQ(XioGetByte(xio), i);
    EXPECT_EQ(XioGetByte(xio), 'x');
    ASSERT_EQ(XioUngetByte(xio, 'q'), KS_OK);
    ASSERT_EQ(XioSeek(xio, 1, XIO_SEEK_SET), KS_OK);  // a seek drops bytes from before it
    EXPECT_EQ(XioGetByte(xio), 'y');
    EXPECT_EQ(XioGetByte(xio), -1);
    EXPECT_EQ(XioGetByte(nullptr), -1);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, BookmarksAndNames) {
    XioHandle *xio = ReadStream(OpenData({'x'}));
    // A second, named layer is needed because history entries refer to a layer by its index; index
    // 1 can be popped later while the stream stays usable.
    ASSERT_EQ(XioPushFile(xio, "layer-name", 0, fds[0]), KS_OK);
    int32_t line = -1, column = -1;
    char name[32];
    EXPECT_EQ(XioQueryBookmark(xio, 0, &line, &column, nullptr, 0), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(XioQueryBookmark(xio, 17, &line, &column, nullptr, 0), KSERR_OUT_OF_RANGE);
    // One byte has room for the terminator only and is refused here, while XioQueryName accepts
    // the same size and returns an empty string.
    EXPECT_EQ(XioQueryBookmark(xio, 1, &line, &column, name, 1), KSERR_ILLEGAL_PARAMETER);
    ASSERT_EQ(XioQueryBookmark(xio, 16, &line, &column, name, sizeof name), KS_OK);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(column, 0);
    EXPECT_STREQ(name, "?");

    xio->history[4] = XioHistoryEntry{'x', 1, 3, 7, 1};
    xio->readIndex = xio->writeIndex = 4;
    ASSERT_EQ(XioMarkPosition(xio, 2), KS_OK);
    EXPECT_EQ(XioMarkPosition(xio, 17), KSERR_OUT_OF_RANGE);
    ASSERT_EQ(XioQueryBookmark(xio, 2, &line, &column, name, 6), KS_OK);
    EXPECT_EQ(line, 3);
    EXPECT_EQ(column, 7);
    EXPECT_STREQ(name, "layer");  // cut to size - 1
    ASSERT_EQ(XioPopLayer(xio), KS_OK);
    // The current entry still points at layer 1, which has just been popped, so a fixed text takes
    // the place of its name.
    ASSERT_EQ(XioHistoryQuery(xio, &line, &column, name, sizeof name), KS_OK);
    EXPECT_STREQ(name, "(closed)");

    // Names are always terminated, whatever the buffer size.
    struct Case {
        int32_t size;
        KsRc rc;
        const char *text;
    } cases[] = {{0, KSERR_ILLEGAL_PARAMETER, nullptr}, {1, KS_OK, ""}, {3, KS_OK, "ab"}};
    ASSERT_EQ(XioPushFile(xio, "abcdef", 0, fds[0]), KS_OK);
    for (const Case &c : cases) {
        // Fills the buffer with a visible letter, so a missing terminator would make the string
        // comparison fail.
        std::memset(name, 'Z', sizeof name);
        EXPECT_EQ(XioQueryName(xio, name, c.size), c.rc);
        if (c.rc == KS_OK) {
            EXPECT_STREQ(name, c.text);
        }
    }
    ASSERT_EQ(XioPushFile(xio, nullptr, 0, fds[0]), KS_OK);
    ASSERT_EQ(XioQueryName(xio, name, sizeof name), KS_OK);
    EXPECT_STREQ(name, "(null)");
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// Drops 'x', upper-cases the rest and counts its calls.
KsRc Filter(unsigned char *out, unsigned char byte, int32_t *drop, void *data) {
    ++*static_cast<int *>(data);
    // The flag is set for a dropped byte and otherwise left alone, so the filter relies on its
    // caller to clear it before each call.
    if (byte == 'x') *drop = 1;
    *out = static_cast<unsigned char>(std::toupper(byte));
    return KS_OK;
}

TEST_F(XioTest, ReadFilterSeesEveryDeliveredByte) {
    XioHandle *xio = ReadStream(OpenData({'a', 'x', 'b', 'x', 'c'}));
    int calls = 0;
    // Both variables start non-null, so the checks below prove that the call stored the previous,
    // empty filter in them.
    XioReadFilterProc old = Filter;
    void *oldData = &calls;
    ASSERT_EQ(XioSetReadFilter(xio, &old, &oldData, Filter, &calls), KS_OK);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(oldData, nullptr);
    unsigned char buf[10] = {};
    int32_t n = 0;
    EXPECT_EQ(XioRead(xio, buf, 10, &n), KSERR_NO_MORE_DATA);  // filtered although it ended the data
    // The count is taken after filtering: five bytes came from the layer, two were dropped and
    // three were kept, while the filter ran five times.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(buf, "ABC", 3), 0);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(XioTest, SharedStreamsCloseWithTheirLastOwner) {
    int bottom = OpenData({'A', 'B', 'C'}, "bottom");
    int upper = OpenData({'1'}, "upper");
    XioHandle *xio = ReadStream(bottom);
    XioHandle *second = nullptr, *third = nullptr;
    ASSERT_EQ(XioShare(&second, xio), KS_OK);
    ASSERT_EQ(XioShare(&third, xio), KS_OK);
    // Sharing returns the same handle and raises its count; it makes no copy. Each owner must
    // close once, and the pointer stays valid until the last of them does.
    EXPECT_EQ(second, xio);
    EXPECT_NE(xio->mutex, 0u);
    EXPECT_EQ(xio->refCount, 3);
    ASSERT_EQ(XioPushFile(xio, "upper", 0, upper), KS_OK);
    unsigned char buf[4] = {};
    int32_t n = 0;
    // End of the upper layer falls through without using up an owner.
    EXPECT_EQ(XioRead(xio, buf, 3, &n), KS_OK);
    EXPECT_EQ(std::memcmp(buf, "1AB", 3), 0);
    EXPECT_EQ(xio->refCount, 3);
    // The first two closes only lower the count from 3 to 1. The bottom layer and its position
    // stay, so the third owner goes on with 'C'.
    EXPECT_EQ(XioClose(xio), KS_OK);
    EXPECT_EQ(XioClose(second), KS_OK);
    EXPECT_EQ(XioCheckHandle(third), KS_OK);  // the last owner still has a working stream
    EXPECT_EQ(third->top, 0);
    EXPECT_EQ(XioGetByte(third), 'C');
    EXPECT_EQ(XioClose(third), KS_OK);
    EXPECT_NE(fcntl(bottom, F_GETFD), -1);
}

TEST_F(XioTest, DestroyAloneKeepsAnOwnedHandle) {
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    // The handle still has its one owner, so destroying it succeeds but frees nothing. It can be
    // reset, given a layer and used; the final XioClose releases it.
    EXPECT_EQ(XioDestroy(xio), KS_OK);
    EXPECT_EQ(XioCheckHandle(xio), KS_OK);
    EXPECT_EQ(XioResetHandle(xio), KS_OK);
    ASSERT_EQ(XioPushFile(xio, "", 0, OpenData({1})), KS_OK);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// A host layer over memory: read, write and tell only.
struct MemLayer {
    static KsRc Read(XioLayer *l, void *buffer, int32_t size, int32_t *read) {
        auto *src = reinterpret_cast<const char *>(l->data.word[0]);
        int32_t left = static_cast<int32_t>(l->data.word[1] - l->data.word[2]);
        int32_t n = size < left ? size : left;
        std::memcpy(buffer, src + l->data.word[2], static_cast<size_t>(n));
        l->data.word[2] += static_cast<uintptr_t>(n);
        if (read) *read = n;
        // A request that ends exactly at the last byte still returns KS_OK; the end shows only
        // when fewer bytes than asked were left, with the shorter count already stored.
        return n < size ? KSERR_NO_MORE_DATA : KS_OK;
    }
    static int32_t Tell(XioLayer *l) { return static_cast<int32_t>(l->data.word[2]); }
    static KsRc Close(XioLayer *l) { return l->data.word[3] ? KSERR_FILE_CLOSE : KS_OK; }
};

TEST_F(XioTest, HostLayers) {
    static const char text[] = "host data";
    XioLayer templ;
    // Zeroing leaves the seek procedure null, and the core has to answer such a call with
    // KSERR_NOT_SUPPORTED and not jump through the pointer.
    std::memset(&templ, 0, sizeof templ);
    templ.data.word[0] = reinterpret_cast<uintptr_t>(text);
    // Leaves out the terminating zero, so the layer holds nine bytes.
    templ.data.word[1] = sizeof text - 1;
    templ.read = MemLayer::Read;
    templ.tell = MemLayer::Tell;
    templ.close = MemLayer::Close;
    templ.offsetStack = reinterpret_cast<KsStack *>(0x1234);  // not ours: never destroyed
    // Leftover template values must not reach the pushed copy. An origin of 99 taken over from
    // here would spoil the position of 4 checked below.
    templ.baseOffset = 99;
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    ASSERT_EQ(XioPushLayer(xio, &templ, "mem", 1), KS_OK);
    EXPECT_EQ(xio->layers[0].offsetStack, nullptr);
    EXPECT_EQ(xio->layers[0].line, 1);
    EXPECT_EQ(xio->layers[0].owns, 1);
    EXPECT_EQ(XioSeek(xio, 0, XIO_SEEK_SET), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(XioResync(xio), KSERR_NOT_SUPPORTED);  // not a system-file layer
    EXPECT_EQ(XioDetachFile(xio, nullptr), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(XioQueryFileHandle(xio), -1);
    char buf[4];
    ASSERT_EQ(XioRead(xio, buf, 4, nullptr), KS_OK);
    EXPECT_EQ(XioTell(xio), 4);
    // The owner learns that the layer's close failed; the stream is freed all the same.
    xio->layers[0].data.word[3] = 1;
    EXPECT_EQ(XioClose(xio), KSERR_FILE_CLOSE);
}

TEST_F(XioTest, ResyncFollowsADescriptorMovedByItsHost) {
    auto data = Pattern(9000);
    int fd = OpenData(data);
    XioHandle *xio = ReadStream(fd);
    // Reading one byte fills the buffer, so the stream now holds data from the start of the file
    // that becomes stale once the descriptor moves.
    EXPECT_EQ(XioGetByte(xio), data[0]);
    lseek(fd, 8000, SEEK_SET);
    // Drops that buffer and takes the descriptor's offset as the new position; without this call
    // the next byte would still come from the old read-ahead.
    ASSERT_EQ(XioResync(xio), KS_OK);
    EXPECT_EQ(XioTell(xio), 8000);
    EXPECT_EQ(XioGetByte(xio), data[8000]);
    XioHandle *none = nullptr;
    ASSERT_EQ(XioCreate(&none, XIO_READ), KS_OK);
    // Without a layer the two calls differ: resync reports the end of data, while detaching
    // reports that there is nothing set up to detach.
    EXPECT_EQ(XioResync(none), KSERR_NO_MORE_DATA);
    EXPECT_EQ(XioDetachFile(none, nullptr), KSERR_NOT_INITIALIZED);
    EXPECT_EQ(XioClose(none), KS_OK);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

}  // namespace
