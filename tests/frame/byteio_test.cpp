// Byte-order access over a real XIO stream on a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "rixframe.h"
#include "rixtest.hpp"
#include "xio.h"

namespace {

// A stream over a descriptor of a file in a temporary directory; the descriptor is ours.
class Stream {
public:
    // A constructor cannot use the ASSERT macros, so a failed step is only recorded and
    // construction goes on. The destructor therefore has to cope with a null xio_.
    Stream(const std::string &path, int flags, uint32_t xioMode) {
        fd_ = open(path.c_str(), flags | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(XioCreate(&xio_, xioMode), KS_OK);
        EXPECT_EQ(XioPushFile(xio_, "", 0, fd_), KS_OK);
    }
    // The stream is closed first, while the descriptor under it is still open; the other order
    // would leave XioClose working on a closed descriptor.
    ~Stream() {
        if (xio_) XioClose(xio_);
        close(fd_);
    }
    XioHandle *get() { return xio_; }

private:
    int fd_ = -1;
    XioHandle *xio_ = nullptr;
};

TEST(ByteOrder, WritesBothOrders) {
    rixtest::TempDir dir;
    const std::string path = dir.file("out.bin");
    {
        // The inner block ends the stream before ReadFile looks at the path, so no written byte
        // can still be held back in it.
        Stream s(path, O_WRONLY | O_CREAT | O_TRUNC, XIO_WRITE);
        EXPECT_EQ(XioWriteU32(s.get(), 0x01020304u, 0), 1);
        EXPECT_EQ(XioWriteU32(s.get(), 0x01020304u, 1), 1);
        EXPECT_EQ(XioWriteU32LE(s.get(), 0xA1B2C3D4u), 1);
        EXPECT_EQ(XioWriteU32BE(s.get(), 0xA1B2C3D4u), 1);
        EXPECT_EQ(XioWriteU16(s.get(), 0x0A0Bu, 0), 1);
        // The order argument is tested for zero or not zero: 7 gives the same high-byte-first
        // result, 0A 0B, as 1 would.
        EXPECT_EQ(XioWriteU16(s.get(), 0x0A0Bu, 7), 1);
        EXPECT_EQ(XioWriteU16LE(s.get(), 0x4949u), 1);
        EXPECT_EQ(XioWriteU16BE(s.get(), 0x002Au), 1);
        EXPECT_EQ(XioWriteU8(s.get(), 0xFE), 1);
    }
    // 25 bytes in call order: four 32-bit writes, four 16-bit writes and a single byte.
    const std::vector<unsigned char> want = {4, 3, 2, 1, 1, 2, 3, 4, 0xD4, 0xC3, 0xB2, 0xA1,
                                             0xA1, 0xB2, 0xC3, 0xD4, 0x0B, 0x0A, 0x0A, 0x0B,
                                             0x49, 0x49, 0x00, 0x2A, 0xFE};
    EXPECT_EQ(rixtest::ReadFile(path), want);
}

TEST(ByteOrder, ReadsBothOrdersAndShortReadsGiveZero) {
    rixtest::TempDir dir;
    const std::string path = dir.file("in.bin");
    // The reads below consume this in sequence, 2+2+2+4+4+2+2 = 18 of the 19 bytes, which leaves
    // 0x77 alone for the short read.
    const std::vector<unsigned char> bytes = {0x00, 0x2A, 0x2A, 0x00, 0x4D, 0x4D, 1, 2, 3, 4,
                                              1, 2, 3, 4, 0xFF, 0xFE, 0xFF, 0xFE, 0x77};
    rixtest::WriteFile(path, bytes);
    Stream s(path, O_RDONLY, XIO_READ);
    EXPECT_EQ(XioReadU16BE(s.get()), 42);
    EXPECT_EQ(XioReadU16LE(s.get()), 42);
    EXPECT_EQ(XioReadU16LE(s.get()), 0x4D4D);
    EXPECT_EQ(XioReadU32(s.get(), 1), 0x01020304u);
    EXPECT_EQ(XioReadU32(s.get(), 0), 0x04030201u);
    EXPECT_EQ(XioReadU16(s.get(), 1), 0xFFFE);
    EXPECT_EQ(XioReadU16(s.get(), 0), 0xFEFF);
    EXPECT_EQ(XioReadU16BE(s.get()), 0);  // one byte left
    EXPECT_EQ(XioReadU32LE(s.get()), 0u);
    EXPECT_EQ(XioReadU32BE(s.get()), 0u);
}

TEST(ByteOrder, FailedWritesGiveZero) {
    rixtest::TempDir dir;
    const std::string path = dir.file("ro.bin");
    rixtest::WriteFile(path, "abcd", 4);
    {  // a read stream refuses writes
        Stream s(path, O_RDONLY, XIO_READ);
        EXPECT_EQ(XioWriteU32LE(s.get(), 1), 0);
        EXPECT_EQ(XioWriteU16BE(s.get(), 1), 0);
        EXPECT_EQ(XioWriteU8(s.get(), 1), 0);
    }
    {  // a write stream over a descriptor that cannot write
        // The stream's own mode allows writing here, so the failure comes from the descriptor and
        // must show in the return value of the write itself, not just at close.
        Stream s(path, O_RDONLY, XIO_WRITE);
        EXPECT_EQ(XioWriteU32BE(s.get(), 1), 0);
        EXPECT_EQ(XioWriteU16(s.get(), 1, 0), 0);
    }
    EXPECT_EQ(XioWriteU32LE(nullptr, 1), 0);
    EXPECT_EQ(XioReadU32LE(nullptr), 0u);
}

}  // namespace
