// The common open on an operating-system file handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "rixframe.h"
#include "rixtest.hpp"
#include "xio.h"

namespace {

// A module's open on a stream that records what it was given.
struct FakeModule {
    // The open procedure gets no user argument, so what it records has to be static. Tests share
    // this state and must call Reset before each open they judge.
    static inline int calls;
    static inline XioHandle *xio;
    static inline uint32_t mode;
    static inline KsRc answer;
    static inline RixHandle handle;

    // The mode starts at 0xFFFFFFFF so that a passed mode of 0 can be told from a call that never
    // came.
    static void Reset(KsRc rc) {
        calls = 0;
        xio = nullptr;
        mode = 0xFFFFFFFF;
        answer = rc;
        std::memset(&handle, 0, sizeof handle);
    }
    // The arguments are recorded before the answer is chosen, so a failing open can be inspected
    // too. fileHandle is deliberately left at zero: a test that finds the descriptor there knows
    // that the common open stored it.
    static KsRc Open(XioHandle *x, RixHandle **out, uint32_t m) {
        ++calls;
        xio = x;
        mode = m;
        if (answer != KS_OK) {
            *out = nullptr;
            return answer;
        }
        handle.xio = x;
        *out = &handle;
        return KS_OK;
    }
};

class CommonOpen : public testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("f.bin");
        rixtest::WriteFile(path_, "0123456789", 10);
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }
    // F_GETFD fails on a closed descriptor and does not move the file position, so it can be asked
    // at any point.
    bool FdOpen() const { return fcntl(fd_, F_GETFD) != -1; }

    rixtest::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

TEST_F(CommonOpen, StreamModeFollowsOpenMode) {
    // Reading wins when both bits are set, and an open for attributes alone gets a write stream.
    struct {
        uint32_t mode;
        uint32_t xioMode;
    } cases[] = {
        {RIXOPEN_READ, XIO_READ},
        {RIXOPEN_READ | RIXOPEN_WRITE, XIO_READ},
        {RIXOPEN_WRITE, XIO_WRITE},
        {RIXOPEN_ATTRIBUTES, XIO_WRITE},
        {RIXOPEN_READ | RIXOPEN_COUNT_PAGES, XIO_READ},
    };
    for (const auto &c : cases) {
        FakeModule::Reset(KS_OK);
        RixHandle *h = nullptr;
        // 7 is neither possible answer, so the later check on 1 proves that the call stored
        // something.
        uint32_t owns = 7;
        ASSERT_EQ(RixOpenFileHandle(fd_, &h, c.mode, FakeModule::Open, nullptr, &owns), KS_OK);
        ASSERT_EQ(h, &FakeModule::handle);
        ASSERT_NE(FakeModule::xio, nullptr);
        EXPECT_EQ(FakeModule::mode, c.mode);
        EXPECT_EQ(FakeModule::xio->mode & (XIO_READ | XIO_WRITE), c.xioMode);
        EXPECT_EQ(h->fileHandle, fd_);
        EXPECT_EQ(owns, 1u);
        // Closing the stream must leave the descriptor open, because the next round of the loop
        // opens the same one again.
        EXPECT_EQ(XioClose(FakeModule::xio), KS_OK);  // what the module's Close does
        EXPECT_TRUE(FdOpen());
    }
}

TEST_F(CommonOpen, ReadStreamDeliversTheFile) {
    FakeModule::Reset(KS_OK);
    RixHandle *h = nullptr;
    ASSERT_EQ(RixOpenFileHandle(fd_, &h, RIXOPEN_READ, FakeModule::Open, nullptr, nullptr), KS_OK);
    // The characters '0' to '3' are 0x30 to 0x33, read high byte first.
    EXPECT_EQ(XioReadU32BE(h->xio), 0x30313233u);
    EXPECT_EQ(XioClose(h->xio), KS_OK);
    EXPECT_TRUE(FdOpen());
}

TEST_F(CommonOpen, ModeWithoutReadWriteOrAttributes) {
    FakeModule::Reset(KS_OK);
    // The result starts out non-null, so finding null afterwards shows that the refused open
    // cleared it.
    RixHandle *h = &FakeModule::handle;
    EXPECT_EQ(RixOpenFileHandle(fd_, &h, RIXOPEN_COUNT_PAGES, FakeModule::Open, "Illegal TIF mode",
                                nullptr),
              RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(FakeModule::calls, 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(FdOpen());
}

TEST_F(CommonOpen, NoFileHandleGivesNoStream) {
    FakeModule::Reset(KS_OK);
    RixHandle *h = nullptr;
    uint32_t owns = 7;
    // Without a file handle a mode of 0 is not refused by the common open; it reaches the module
    // together with a null stream, and the module decides. Ownership is then reported as 0.
    ASSERT_EQ(RixOpenFileHandle(-1, &h, 0, FakeModule::Open, nullptr, &owns), KS_OK);
    EXPECT_EQ(FakeModule::calls, 1);
    EXPECT_EQ(FakeModule::xio, nullptr);
    EXPECT_EQ(FakeModule::mode, 0u);
    EXPECT_EQ(h->fileHandle, -1);
    EXPECT_EQ(owns, 0u);

    // h still points to the fake's handle from the first open, so the null check below is a real
    // one.
    FakeModule::Reset(RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(RixOpenFileHandle(-1, &h, 0, FakeModule::Open, nullptr, &owns), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h, nullptr);
}

TEST_F(CommonOpen, FailedOpenClosesTheStreamButNotTheFile) {
    FakeModule::Reset(RIXERR_ILLEGAL_FORMAT);
    RixHandle *h = &FakeModule::handle;
    EXPECT_EQ(RixOpenFileHandle(fd_, &h, RIXOPEN_READ, FakeModule::Open, nullptr, nullptr),
              RIXERR_ILLEGAL_FORMAT);
    EXPECT_EQ(FakeModule::calls, 1);
    EXPECT_EQ(h, nullptr);
    // The stream is gone (the sanitizer build checks that nothing leaked); the file is still ours.
    EXPECT_TRUE(FdOpen());
    char c;
    // pread takes its own offset, so the check does not depend on where the stream left the file
    // position; offset 9 is the last of the ten bytes.
    EXPECT_EQ(pread(fd_, &c, 1, 9), 1);
    EXPECT_EQ(c, '9');
}

TEST_F(CommonOpen, MissingResultPointer) {
    FakeModule::Reset(KS_OK);
    // With nowhere to put the handle the call has to stop before the module runs, or the opened
    // handle would be lost.
    EXPECT_EQ(RixOpenFileHandle(fd_, nullptr, RIXOPEN_READ, FakeModule::Open, nullptr, nullptr),
              KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(FakeModule::calls, 0);
}

}  // namespace
