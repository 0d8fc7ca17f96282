// Operating-system layer: error maps, programs, module location, threads, system information.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ksdatetime.h"
#include "ksos.h"
#include "rixtest.hpp"

// Date and time are fixed four-byte blocks, and in KsDateTime the hour starts exactly one KsOsDate
// after the year. A new or widened field that shifts these offsets stops the build here.
static_assert(sizeof(KsOsDate) == 4 && sizeof(KsOsTime) == 4);
static_assert(offsetof(KsOsDate, month) == 2 && offsetof(KsOsTime, hundredths) == 3);
static_assert(offsetof(KsDateTime, hour) == offsetof(KsDateTime, year) + sizeof(KsOsDate));
static_assert(offsetof(KsOsVersion, major) == 4 && offsetof(KsOsVersion, serviceLevel) == 16);

namespace {

TEST(OsTests, ErrorMap) {
    // Several system codes may share one result: 640 and 294 both give 18, which is KSERR_TIMEOUT.
    // The unlisted 1000000 ends up at the general error 1, just as 7 does.
    struct Case {
        uint32_t code;
        KsRc rc;
    } cases[] = {{0, 0},      {640, 18}, {294, 18}, {32, 42}, {33, 35},  {65079, 2}, {6, 2},   {7, 1},
                 {1000000, 1}, {291, 6}, {2, 8},    {187, 8}, {301, 10}, {285, 15},  {288, 16}, {299, 16},
                 {95, 17},    {105, 19}, {5, 25},   {108, 36}};
    for (const Case &c : cases) EXPECT_EQ(KsOsErrorToRc(c.code), c.rc) << c.code;
    // The second argument is the caller's own result for a failure. An errno of 0 ignores it and
    // gives 0, while errno 2 gives back the 44 that was passed in.
    EXPECT_EQ(KsOsErrnoToRc(0, 44), 0u);
    EXPECT_EQ(KsOsErrnoToRc(2, 44), 44u);
    EXPECT_EQ(KsOsErrorToRc(KsOsErrnoToOsError(ENOENT)), KSERR_NOT_FOUND);
    EXPECT_EQ(KsOsErrorToRc(KsOsErrnoToOsError(EACCES)), KSERR_ACCESS);
    EXPECT_EQ(KsOsErrorToRc(KsOsErrnoToOsError(ETIMEDOUT)), KSERR_TIMEOUT);
    char text[8];
    EXPECT_EQ(KsOsErrorText(1234, text, sizeof text), KS_OK);
    EXPECT_STREQ(text, "1234");
    // A size of 4 leaves room for three digits and the terminator, so 123456789 is cut to 123.
    // Truncation still answers KS_OK, so the result doesn't tell the caller about it.
    EXPECT_EQ(KsOsErrorText(123456789, text, 4), KS_OK);
    EXPECT_STREQ(text, "123");
}

const char *const kTrue[] = {"/bin/true", nullptr};

TEST(OsTests, StartAndWait) {
    // A value that no errno has, so that a write on a successful start would show.
    int error = -7;
    // Flags of 0 choose neither the direct nor the shell way, which is a usage error and not a
    // default.
    EXPECT_EQ(KsProcOsStart(0, kTrue, &error), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT, kTrue, &error), 0u);
    EXPECT_EQ(error, -7);  // written only on failure
    const char *const exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
    // The program's exit status comes back as the result itself, so this 3 is the shell's status
    // and not KSERR_ILLEGAL_HANDLE.
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT, exit3, &error), 3u);
    // Joined for a shell, the elements would read /bin/sh -c exit 3, where the command is a bare
    // exit and 3 is only its $0, giving status 0. Getting 3 therefore proves that the elements
    // were passed on unjoined.
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT | KSPROC_SHELL, exit3, &error), 3u);  // direct wins
    const char *const missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT, missing, &error), KSERR_ERROR);
    EXPECT_EQ(error, ENOENT);
    // No search along PATH, as a direct start.
    const char *const bare[] = {"true", nullptr};
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT, bare, &error), KSERR_ERROR);
    // A vector that holds only its terminator names no program, and both ways of starting refuse
    // it before running anything.
    const char *const empty[] = {nullptr};
    EXPECT_EQ(KsProcOsStart(KSPROC_DIRECT, empty, &error), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsProcOsStart(KSPROC_SHELL, empty, &error), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsProcOsShell(nullptr, &error), KSERR_ILLEGAL_PARAMETER);
}

TEST(OsTests, ShellJoinsElementsWithBlanks) {
    rixtest::TempDir dir;
    std::string out = dir.file("out.txt");
    std::string redirect = ">" + out;
    // The shell gets one line, echo a  b c >file, and splits it again. That is why the double
    // blank inside the second element shrinks to one, and why the last element acts as a
    // redirection instead of being printed.
    const char *const argv[] = {"echo", "a  b", "c", redirect.c_str(), nullptr};
    int error = 0;
    EXPECT_EQ(KsProcOsStart(KSPROC_SHELL, argv, &error), 0u);
    // The file can be read at once because the start call returns only after the command has
    // ended.
    auto bytes = rixtest::ReadFile(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a b c\n");  // elements are not quoted
    const char *const fail[] = {"exit", "5", nullptr};
    EXPECT_EQ(KsProcOsShell(fail, &error), 5u);
}

TEST(OsTests, PipeOntoStandardInput) {
    // Both start at 5 so that the -1 stored by the refused call is visible.
    int r = 5, w = 5;
    EXPECT_EQ(KsProcOsPipe(0, 0, &r, &w), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(w, -1);
    // At least one end must be asked for; two null pointers are refused.
    EXPECT_EQ(KsProcOsPipe(0, 4096, nullptr, nullptr), KSERR_ILLEGAL_PARAMETER);
    // The pipe call replaces descriptor 0 of the test process itself, so the real standard input
    // is kept here and put back at the end.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(KsProcOsPipe(0, 4096, &r, &w), KS_OK);
    ASSERT_EQ(write(w, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(0, buf, 2), 2);
    EXPECT_EQ(std::memcmp(buf, "hi", 2), 0);
    dup2(saved, 0);
    close(saved);
    close(r);
    close(w);
}

// Descriptors of this process that refer to the same pipe as fd.
int DescriptorsOfPipe(int fd) {
    // Both ends of a pipe share one inode, so counting descriptors by inode and device finds read
    // and write ends alike. The inode alone would not do, since it is unique only within a device.
    struct stat want;
    if (fstat(fd, &want) != 0) return -1;
    int count = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st;
        // stat follows the link under /proc/self/fd to the open object. The descriptor that the
        // iteration itself holds refers to a directory and so never matches.
        if (stat(e.path().c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) ++count;
    }
    return count;
}

TEST(OsTests, PipeEndNotAskedForIsClosed) {
    // Only the standard handle and the end handed out refer to the pipe; with the standard output
    // back, the reader sees the end of the data.
    for (int toStdout : {0, 1}) {
        SCOPED_TRACE(toStdout);
        const int standard = toStdout ? 1 : 0;
        int saved = dup(standard);
        ASSERT_GE(saved, 0);
        int end = -5;
        // With standard output redirected, the caller takes the read end through the third
        // argument; with standard input redirected, it takes the write end through the fourth. The
        // null pointer marks the end that must be closed.
        ASSERT_EQ(toStdout ? KsProcOsPipe(1, 4096, &end, nullptr) : KsProcOsPipe(0, 4096, nullptr, &end), KS_OK);
        ASSERT_GE(end, 0);
        // Two means the standard descriptor plus the end handed out. A third would be the unwanted
        // end, still open.
        EXPECT_EQ(DescriptorsOfPipe(end), 2);
        if (toStdout) {
            ASSERT_EQ(write(1, "x", 1), 1);
            // Putting the old output back closes the last write end. Non-blocking mode then makes
            // a leftover writer show up as a read result of -1, where a blocking read would hang
            // the test.
            dup2(saved, 1);
            fcntl(end, F_SETFL, O_NONBLOCK);
            char buf[2];
            EXPECT_EQ(read(end, buf, 2), 1);
            EXPECT_EQ(read(end, buf, 2), 0);  // end of file, not "try again"
        } else {
            dup2(saved, 0);
        }
        close(saved);
        close(end);
    }
}

TEST(OsTests, ModuleLocation) {
    char expected[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one stored below.
    ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    std::string exe(expected);

    char buf[PATH_MAX];
    ASSERT_EQ(KsProcOsModuleName(buf, sizeof buf), KS_OK);
    EXPECT_EQ(exe, buf);
    EXPECT_EQ(KsProcOsModuleName(buf, 5), KSERR_BUFFER_TOO_SMALL);

    ASSERT_EQ(KsProcQueryDir(buf, sizeof buf), KS_OK);
    EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/')));
    // A size of 0 is an illegal parameter, while a buffer that exists but can't hold the path is
    // reported as too small. Unlike the error text, a path is never cut short here.
    EXPECT_EQ(KsProcQueryDir(buf, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsProcQueryDir(buf, 5), KSERR_BUFFER_TOO_SMALL);

    ASSERT_EQ(KsProcQueryModuleBase(buf, sizeof buf), KS_OK);
    EXPECT_EQ(std::string(buf), exe);  // the test program has no extension
    EXPECT_EQ(KsProcQueryModuleBase(buf, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsProcQueryModuleBase(buf, 5), KSERR_BUFFER_TOO_SMALL);

    int pid = 0;
    EXPECT_EQ(KsOsProcessId(&pid), KS_OK);
    EXPECT_EQ(pid, getpid());
}

std::atomic<int> gRan{0};
std::atomic<int> gChildId{0};
std::atomic<bool> gRelease{false};

// Stores its argument in the thread's slot and stays alive until gRelease is set. It then fetches
// the slot again and counts itself in gRan only if both the address and the content are unchanged.
void Worker(void *arg) {
    int id = 0;
    KsOsThreadId(&id);
    gChildId = id;
    void **slot = nullptr;
    KsOsThreadStorage(&slot);
    *slot = arg;
    while (!gRelease) KsOsSleep(1);
    void **again = nullptr;
    KsOsThreadStorage(&again);
    if (again == slot && *again == arg) gRan += 1;
}

std::atomic<int> gUnnamedId{0};

// Publishes its id through gUnnamedId, the one way the test can learn it, since the start call got
// no id pointer. Zero means not yet published.
void UnnamedWorker(void *) {
    int id = 0;
    KsOsThreadId(&id);
    gUnnamedId = id;
}

TEST(OsTests, ThreadWithoutIdPointerLeavesNoEntryBehind) {
    // Nobody can wait for a thread whose id was not handed out: its entry in the registry goes
    // when it ends, so once it has ended its id is unknown.
    ASSERT_EQ(KsOsStartThread(nullptr, UnnamedWorker, 0, nullptr), KS_OK);
    for (int i = 0; i < 5000 && gUnnamedId == 0; ++i) KsOsSleep(1);
    const int id = gUnnamedId;
    ASSERT_GT(id, 0);
    KsRc rc = KSERR_TIMEOUT;
    // The id is published while the thread still runs, so a timeout is normal at first. Polling
    // goes on until the answer changes, and the bound of 5000 rounds keeps a stuck thread from
    // hanging the test.
    for (int i = 0; i < 5000 && rc == KSERR_TIMEOUT; ++i) {
        rc = KsOsWaitThread(id, 0);
        if (rc == KSERR_TIMEOUT) KsOsSleep(1);
    }
    EXPECT_EQ(rc, KSERR_ILLEGAL_PARAMETER);  // unknown, not "ended and waited for"
}

TEST(OsTests, Threads) {
    // This thread's slot is cleared first, so that finding it still null at the end shows the
    // worker wrote to another one.
    void **mine = nullptr;
    ASSERT_EQ(KsOsThreadStorage(&mine), KS_OK);
    *mine = nullptr;
    int id = 0;
    int arg = 0;
    ASSERT_EQ(KsOsStartThread(&id, Worker, 1000, &arg), KS_OK);  // a small stack is rounded up
    EXPECT_GT(id, 0);
    // The worker can't end before gRelease is set, so this timeout doesn't depend on scheduling.
    EXPECT_EQ(KsOsWaitThread(id, 0), KSERR_TIMEOUT);
    gRelease = true;
    EXPECT_EQ(KsOsWaitThread(id, 1), KS_OK);
    EXPECT_EQ(gRan.load(), 1);
    EXPECT_EQ(gChildId.load(), id);
    EXPECT_EQ(*mine, nullptr);  // the slot is per thread
    EXPECT_EQ(KsOsWaitThread(id, 1), KSERR_ILLEGAL_PARAMETER);  // already waited for
    int self = 0, again = 0;
    EXPECT_EQ(KsOsThreadId(&self), KS_OK);
    EXPECT_EQ(KsOsThreadId(&again), KS_OK);
    EXPECT_EQ(self, again);
    // Ids handed out by this layer also exist for the main thread, which it didn't start, and
    // differ from the worker's.
    EXPECT_NE(self, id);
    EXPECT_EQ(KsOsThreadNumber(), static_cast<int>(gettid()));
    EXPECT_EQ(KsOsSuspendThread(id), KSERR_NOT_IMPLEMENTED);
    EXPECT_EQ(KsOsResumeThread(id), KSERR_NOT_IMPLEMENTED);
    EXPECT_EQ(KsOsKillThread(id), KSERR_NOT_IMPLEMENTED);
}

// The thread number is the kernel's thread id, also in a child after fork, where the thread
// that forked runs under a new id.
TEST(OsLayer, ThreadNumberIsTheKernelIdAlsoAfterFork) {
    ASSERT_EQ(KsOsThreadNumber(), static_cast<int>(gettid()));
    // Asking before the fork matters: a number remembered from here would be wrong in the child,
    // which must get its own.
    const int parent = KsOsThreadNumber();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves by _exit, so that it neither runs the
    // parent's exit handlers nor flushes copied output buffers a second time.
    if (child == 0) _exit(KsOsThreadNumber() == static_cast<int>(gettid()) && KsOsThreadNumber() != parent ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(KsOsThreadNumber(), parent);
}

// Restores one environment variable when the scope ends, keeping unset apart from empty. The value
// is copied, because a later setenv may invalidate what getenv returned; the name is kept only as
// a pointer and must outlive the guard.
class EnvGuard {
public:
    explicit EnvGuard(const char *name) : name_(name) {
        const char *v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string value_;
};

TEST(OsTests, TempDir) {
    // Both variables are guarded before the first change, so even a failed ASSERT, which leaves
    // the function early, restores them.
    EnvGuard tmp("TMP"), temp("TEMP");
    char buf[16];
    unsetenv("TMP");
    setenv("TEMP", "c:\\temp", 1);
    // TMP comes first, TEMP counts only when TMP is unset, and with neither set the answer is the
    // current directory.
    ASSERT_EQ(KsOsQueryTempDir(buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "c:\\temp");
    setenv("TMP", "/var/tmp", 1);
    ASSERT_EQ(KsOsQueryTempDir(buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "/var/tmp");
    unsetenv("TMP");
    unsetenv("TEMP");
    ASSERT_EQ(KsOsQueryTempDir(buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, ".");
    setenv("TMP", "/a/very/long/temporary/directory", 1);
    // Six bytes hold five characters and the terminator, so the path is cut to /a/ve and the call
    // still succeeds.
    ASSERT_EQ(KsOsQueryTempDir(buf, 6), KS_OK);
    EXPECT_STREQ(buf, "/a/ve");
    EXPECT_EQ(KsOsQueryTempDir(buf, 0), KSERR_ILLEGAL_PARAMETER);
}

TEST(OsTests, SystemInformationAndTime) {
    KsOsVersion v;
    // Filled with non-zero bytes so that the length check on serviceLevel depends on a terminator
    // written by the query.
    std::memset(&v, 0xAA, sizeof v);
    ASSERT_EQ(KsOsQueryVersion(&v), KS_OK);
    EXPECT_EQ(v.kind, KSOS_LINUX);
    EXPECT_GE(v.major, 2);
    EXPECT_LT(std::strlen(v.serviceLevel), sizeof v.serviceLevel);
    EXPECT_EQ(KsOsSleep(0), KS_OK);
    EXPECT_EQ(KsOsSleep(2), KS_OK);
    EXPECT_EQ(KsOsBeep(440, 10), KS_OK);
    EXPECT_EQ(KsOsBeep(10, 10), KSERR_ILLEGAL_PARAMETER);

    KsOsDate d;
    KsOsTime t;
    ASSERT_EQ(KsOsQueryDate(&d), KS_OK);
    ASSERT_EQ(KsOsQueryTime(&t), KS_OK);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(d.year, tm.tm_year + 1900);
    EXPECT_GE(d.month, 1);
    EXPECT_LE(d.month, 12);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.hundredths, 99);
    // errno is set right before the call because any library call in between could change it.
    errno = EACCES;
    EXPECT_EQ(KsOsLastError(), EACCES);
}

}  // namespace
