/*
 * Checks path handling, file operations and directory searches against real files in temporary
 * directories. The name tests mostly run tables through calls that fill a caller's buffer, and
 * check the status together with the text. The file tests change the disk through the calls and
 * look at the result with std::filesystem or by reading it back; calls that might block or raise a
 * signal run in a forked child. The search tests share one small tree: a search is opened, stepped
 * until it reports its end, and closed, while the recursive walk hands paths to a callback.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ksdatetime.h"
#include "ksfsys.h"
#include "rixtest.hpp"

namespace fs = std::filesystem;
using rixtest::TempDir;

// The search record's layout is fixed byte for byte. The steps from 8 to 268 and from 268 to 528
// give 260 bytes to each of the two texts, which is 259 characters and a terminator.
static_assert(offsetof(KsFsysFind, kind) == 0);
static_assert(offsetof(KsFsysFind, firstPending) == 4);
static_assert(offsetof(KsFsysFind, directory) == 8);
static_assert(offsetof(KsFsysFind, namePattern) == 268);
static_assert(offsetof(KsFsysFind, dataSet) == 528);

namespace {

// Runs a test body in a directory and comes back.
class InDir {
public:
    // The old directory is saved in the initialiser, before the body changes it. The current
    // directory belongs to the whole process, so code on other threads would see the change too.
    explicit InDir(const fs::path &p) : saved_(fs::current_path()) { fs::current_path(p); }
    // Objects are destroyed in reverse order, so an InDir declared after its TempDir or Tree steps
    // out of the directory before that object goes.
    ~InDir() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// The length is passed explicitly, so data with zero bytes in it is written whole.
void Touch(const std::string &path, const std::string &text = "x") {
    rixtest::WriteFile(path, text.data(), text.size());
}

}  // namespace

TEST(FsysNames, Join) {
    // Slashes at the joint are reduced to one, but the root keeps its own, as "" would no longer
    // mean "/". Without a directory the leading slash of a name is not at issue and the name
    // stands alone. In a data set name the member goes into parentheses, before the closing quote
    // if there is one.
    struct Case {
        const char *dir, *name, *out;
    } cases[] = {
        {"/data/", "/a.tif", "/data/a.tif"},
        {"/data", "a.tif", "/data/a.tif"},
        {"", "a.tif", "a.tif"},
        {nullptr, "a.tif", "a.tif"},
        {"/data", "", "/data"},
        {"/", "a.tif", "/a.tif"},
        {"/", "", "/"},
        {"dir", "//x", "dir/x"},
        {"dir\\sub", "a", "dir\\sub/a"},  // a backslash is part of the name
        {"MVS:'USER.LIB'", "MEMBER", "MVS:'USER.LIB(MEMBER)'"},
        {"MVS:USER.LIB", "MEMBER", "MVS:USER.LIB(MEMBER)"},
        {"MVS:'USER.LIB'", "", "MVS:'USER.LIB"},
    };
    for (const auto &c : cases) {
        char out[KSFSYS_PATH_SIZE];
        EXPECT_EQ(KsFsysJoinPath(out, c.dir, c.name), KS_OK) << c.out;
        EXPECT_STREQ(out, c.out);
    }
}

TEST(FsysNames, Split) {
    // The cut is at the last '/', which is dropped except when it is the root itself: "/x.tif"
    // gives "/" and "x.tif". A path ending in '/' has an empty name. Colons and backslashes do not
    // separate anything.
    struct Case {
        const char *path, *dir, *name;
    } cases[] = {
        {"/usr/bin/prog", "/usr/bin", "prog"},
        {"/x.tif", "/", "x.tif"},
        {"x.tif", "", "x.tif"},
        {"a/b/", "a/b", ""},
        {"c:\\data\\a.tif", "", "c:\\data\\a.tif"},
        {"/data/a:b.tif", "/data", "a:b.tif"},
    };
    for (const auto &c : cases) {
        char dir[KSFSYS_PATH_SIZE], name[KSFSYS_PATH_SIZE];
        EXPECT_EQ(KsFsysSplitPath(dir, name, c.path), KS_OK);
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

TEST(FsysNames, Extensions) {
    // The dot in "dir.x/name" lies before the last slash and so starts no extension.
    char p1[] = "dir.x/name", p2[] = "dir/name.tif", p3[] = "name";
    EXPECT_EQ(KsFsysFindExt(p1), nullptr);
    // The result points at the dot and not behind it: "dir/name" takes up the indexes 0 to 7.
    EXPECT_EQ(KsFsysFindExt(p2), p2 + 8);
    EXPECT_EQ(KsFsysFindExt(p3), nullptr);

    // KsFsysSetExt leaves an extension that is already there unless force is set, while
    // KsFsysReplaceExt exchanges it in any case. Without a new extension the last one is removed:
    // "a.b.c" becomes "a.b". The dot of ".local" is in a directory name and does not count.
    struct Case {
        const char *path, *ext;
        int force;
        const char *set, *replace;
    } cases[] = {
        {"a.tif", "trc", 0, "a.tif", "a.trc"},
        {"a", "trc", 0, "a.trc", "a.trc"},
        {"a.tif", "trc", 1, "a.trc", "a.trc"},
        {"/home/u/.local/bin/host", "trc", 0, "/home/u/.local/bin/host.trc", "/home/u/.local/bin/host.trc"},
        {"a.b.c", nullptr, 1, "a.b", "a.b"},
    };
    for (const auto &c : cases) {
        char out[KSFSYS_PATH_SIZE];
        EXPECT_EQ(KsFsysSetExt(out, c.path, c.ext, c.force), KS_OK);
        EXPECT_STREQ(out, c.set) << c.path;
        EXPECT_EQ(KsFsysReplaceExt(out, c.path, c.ext), KS_OK);
        EXPECT_STREQ(out, c.replace) << c.path;
    }
    char ext[KSFSYS_PATH_SIZE];
    EXPECT_EQ(KsFsysQueryExt("x/a.tif", ext), KS_OK);
    EXPECT_STREQ(ext, "tif");
    // Having no extension is a success with an empty text, unlike an empty path, which is an
    // error.
    EXPECT_EQ(KsFsysQueryExt("x.d/a", ext), KS_OK);
    EXPECT_STREQ(ext, "");
    EXPECT_EQ(KsFsysQueryExt("", ext), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFsysSetExt(ext, nullptr, "x", 0), KSERR_ILLEGAL_PARAMETER);
}

TEST(FsysNames, SmallHelpers) {
    // These are arrays and not pointers to literals, because the helpers change the text in place.
    char a[] = "x/", b[] = "x", q[] = "'a'", p[] = "a(", s[] = "a/b";
    EXPECT_EQ(KsFsysStripSlash(a), 1);
    EXPECT_STREQ(a, "x");
    EXPECT_EQ(KsFsysStripSlash(b), 0);
    // One character is taken off the end and the answer 1 says so; the opening quote stays.
    EXPECT_EQ(KsFsysStripQuote(q), 1);
    EXPECT_STREQ(q, "'a");
    EXPECT_EQ(KsFsysStripParen(p), 1);
    EXPECT_STREQ(KsFsysToBackslash(s), "a\\b");
    EXPECT_EQ(KsFsysIsMvsName("MVS:a"), 1);
    // The prefixes are matched with exact case, so "mvs:" and "Mvs:" are ordinary names.
    EXPECT_EQ(KsFsysIsMvsName("mvs:"), 0);
    EXPECT_EQ(KsFsysIsMvsName("Mvs:abc"), 0);
    EXPECT_EQ(KsFsysIsDDName("//DD:x"), 1);
    EXPECT_EQ(KsFsysIsDDName("//dd:"), 0);
    int32_t same = -1;
    EXPECT_EQ(KsFsysSameName("A.TIF", "a.tif", &same), KS_OK);
    EXPECT_EQ(same, 1);
    EXPECT_EQ(KsFsysSameName("", "a", &same), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFsysSameName("a", nullptr, &same), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFsysSameName("a", "b", nullptr), KSERR_ILLEGAL_PARAMETER);
    // The component is added in place, so the array needs the full path size and not just room for
    // "dir".
    char path[KSFSYS_PATH_SIZE] = "dir";
    EXPECT_EQ(KsFsysAppendComponent(path, "a"), KS_OK);
    EXPECT_STREQ(path, "dir/a");
    EXPECT_EQ(KsFsysFreeLibPath(nullptr), KSERR_ILLEGAL_PARAMETER);
}

TEST(FsysNames, BuffersAreBounded) {
    // Joined with a slash these make 200 + 1 + 100 = 301 characters, more than a path buffer
    // takes.
    std::string dir(200, 'd'), name(100, 'n');
    char out[KSFSYS_PATH_SIZE + 16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(KsFsysJoinPath(out, dir.c_str(), name.c_str()), KSERR_BUFFER_TOO_SMALL);
    // The first byte is still the marker, so a result that does not fit is refused before copying
    // starts, and the caller does not get a cut-off path.
    EXPECT_EQ(out[0], '#');
    // 259 characters and the terminator fill the 260 bytes exactly; one character more is refused.
    // Adding ".trc" to this name would need 263 characters.
    std::string long1(259, 'a');
    EXPECT_EQ(KsFsysJoinPath(out, "", long1.c_str()), KS_OK);
    std::string long2(260, 'a');
    EXPECT_EQ(KsFsysJoinPath(out, "", long2.c_str()), KSERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(KsFsysReplaceExt(out, long1.c_str(), "trc"), KSERR_BUFFER_TOO_SMALL);
    char d[KSFSYS_PATH_SIZE], n[KSFSYS_PATH_SIZE];
    std::string path = "/" + long2;
    // The directory "/" would fit, but the name has 260 characters. The call fails because of that
    // one part, and succeeds below when the name is not asked for.
    EXPECT_EQ(KsFsysSplitPath(d, n, path.c_str()), KSERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(KsFsysSplitPath(d, nullptr, path.c_str()), KS_OK);  // only the directory is asked for
    EXPECT_STREQ(d, "/");
    char full[KSFSYS_FULLNAME_SIZE];
    // This path has 256 characters, so the smaller full-name buffer has no room for its
    // terminator.
    std::string deep = "/" + std::string(255, 'x');
    EXPECT_EQ(KsFsysFullName(full, deep.c_str()), KSERR_BUFFER_TOO_SMALL);
}

TEST(FsysNames, FullNameIsLexical) {
    TempDir tmp;
    InDir in(tmp.path());
    // The expected prefix is read back after entering the directory. The system reports the
    // current directory with links resolved, which may differ from the path that was used to get
    // there.
    std::string cwd = fs::current_path().string();
    struct Case {
        const char *path;
        std::string out;
    } cases[] = {
        {"a.tif", cwd + "/a.tif"},
        {"./x/../*.tif", cwd + "/*.tif"},
        {"/a/b/../c/", "/a/c"},
        {"/../..", "/"},
        {"//DD:SYSUT1", "//DD:SYSUT1"},
        {"DD:X", "DD:X"},
        {"http://h/x", "http://h/x"},
        {"/a//b/./c", "/a/b/c"},
    };
    for (const auto &c : cases) {
        char out[KSFSYS_FULLNAME_SIZE];
        EXPECT_EQ(KsFsysFullName(out, c.path), KS_OK) << c.path;
        EXPECT_EQ(std::string(out), c.out) << c.path;
    }
}

TEST(FsysNames, BuildName) {
    char out[KSFSYS_PATH_SIZE];
    // The directory is put in front of a name that has none. "/x/a.tif" below brings its own and
    // ignores "/data".
    EXPECT_EQ(KsFsysBuildName(out, "a.tif", KSFSYS_BUILD_DIR, "/data", nullptr), KS_OK);
    EXPECT_STREQ(out, "/data/a.tif");
    EXPECT_EQ(KsFsysBuildName(out, "/x/a.tif", KSFSYS_BUILD_DIR, "/data", nullptr), KS_OK);
    EXPECT_STREQ(out, "/x/a.tif");
    EXPECT_EQ(KsFsysBuildName(out, "sub/", 0, nullptr, nullptr), KS_OK);
    EXPECT_STREQ(out, "sub");
    // The device flag and the "C" leave the path as it is, and the colon in the name is not taken
    // for a device.
    EXPECT_EQ(KsFsysBuildName(out, "/data/a:b.tif", KSFSYS_BUILD_DEVICE, nullptr, "C"), KS_OK);
    EXPECT_STREQ(out, "/data/a:b.tif");
    char cwd[KSFSYS_PATH_SIZE];
    ASSERT_EQ(KsFsysQueryCwd(cwd), KS_OK);
    // With the flag set but no directory given, the current directory is used.
    EXPECT_EQ(KsFsysBuildName(out, "a", KSFSYS_BUILD_DIR, nullptr, nullptr), KS_OK);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/a");
}

TEST(FsysFiles, EraseFlags) {
    TempDir tmp;
    std::string f = tmp.file("a.txt");
    EXPECT_EQ(KsFsysDelete(f.c_str()), KSERR_NOT_FOUND);
    EXPECT_EQ(KsFsysErase(f.c_str(), KSFSYS_ERASE_QUIET), KS_OK);
    // KEEP turns the call into a check: it reports a missing file but leaves an existing one in
    // place. QUIET turns the missing file into a success, with or without KEEP.
    EXPECT_EQ(KsFsysErase(f.c_str(), KSFSYS_ERASE_KEEP), KSERR_NOT_FOUND);
    EXPECT_EQ(KsFsysErase(f.c_str(), KSFSYS_ERASE_KEEP | KSFSYS_ERASE_QUIET), KS_OK);
    Touch(f);
    EXPECT_EQ(KsFsysErase(f.c_str(), KSFSYS_ERASE_KEEP), KS_OK);
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(KsFsysSetReadOnly(f.c_str(), 1), KS_OK);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(KsFsysDeleteForce(f.c_str()), KS_OK);
    EXPECT_FALSE(fs::exists(f));
    // The file was just deleted, so changing its attribute has to fail, even when the change is to
    // make it writable.
    EXPECT_EQ(KsFsysSetReadOnly(f.c_str(), 0), 53u);
    // A directory is no file to erase, and a refusal is not retried for a minute.
    fs::create_directory(tmp.file("d"));
    // The directory is refused with the erase error and not with "not found", and it is still
    // there afterwards.
    EXPECT_EQ(KsFsysErase(tmp.file("d").c_str(), KSFSYS_ERASE_RETRY), KSERR_FILE_ERASE);
    EXPECT_TRUE(fs::exists(tmp.file("d")));
    Touch(f);
    EXPECT_EQ(KsFsysErase(f.c_str(), KSFSYS_ERASE_RETRY | KSFSYS_ERASE_FORCE), KS_OK);
    EXPECT_FALSE(fs::exists(f));
}

TEST(FsysFiles, ExistsAndInfo) {
    TempDir tmp;
    std::string f = tmp.file("a.bin");
    int32_t exists = -1;
    EXPECT_EQ(KsFsysQueryExists(&exists, f.c_str()), KS_OK);
    EXPECT_EQ(exists, 0);
    Touch(f, std::string(1234, 'z'));
    // This call answers 1 or 0 directly, while KsFsysQueryExists returns a status and puts the
    // answer in its parameter.
    EXPECT_EQ(KsFsysExists(f.c_str()), 1);
    int32_t attr = 0, size = 0;
    KsDateTime created{}, modified{};
    EXPECT_EQ(KsFsysQueryInfo(f.c_str(), &attr, &size, &created, &modified), KS_OK);
    EXPECT_EQ(size, 1234);
    // The low four bits hold the kind of entry as one value, so they are masked and compared. The
    // access rights are separate bits above and are tested one by one.
    EXPECT_EQ(attr & 0x0F, KSFSYS_ATTR_FILE);
    EXPECT_TRUE(attr & KSFSYS_ATTR_READABLE);
    EXPECT_TRUE(attr & KSFSYS_ATTR_WRITABLE);
    time_t now = time(nullptr);
    struct tm tm;
    // The record's time is local, so the expected year is taken from local time as well. Comparing
    // the year alone leaves room for the time that passes between writing and checking.
    localtime_r(&now, &tm);
    EXPECT_EQ(modified.year, tm.tm_year + 1900);
    // A null pointer means that the value is not wanted.
    EXPECT_EQ(KsFsysQueryInfo(tmp.path().c_str(), &attr, nullptr, nullptr, nullptr), KS_OK);
    EXPECT_EQ(attr & 0x0F, KSFSYS_ATTR_DIR);
    // A device is neither a file nor a directory and must not be reported as either.
    EXPECT_EQ(KsFsysQueryInfo("/dev/null", &attr, nullptr, nullptr, nullptr), KS_OK);
    EXPECT_EQ(attr & 0x0F, KSFSYS_ATTR_OTHER);
    EXPECT_EQ(KsFsysQueryInfo(tmp.file("none").c_str(), &attr, nullptr, nullptr, nullptr), KSERR_FILE_INFO);
}

TEST(FsysFiles, MakePathChecksTheResult) {
    TempDir tmp;
    std::string deep = tmp.file("a/b/c");
    EXPECT_EQ(KsFsysMakePath(deep.c_str()), KS_OK);
    EXPECT_TRUE(fs::is_directory(deep));
    // KsFsysMakePath creates the last component as well, while KsFsysMakeDirs takes it for a file
    // name and creates just the directories above it.
    EXPECT_EQ(KsFsysMakeDirs(tmp.file("x/y/file.txt").c_str()), KS_OK);
    EXPECT_TRUE(fs::is_directory(tmp.file("x/y")));
    EXPECT_FALSE(fs::exists(tmp.file("x/y/file.txt")));
    EXPECT_EQ(KsFsysMakePath(""), KS_OK);
    Touch(tmp.file("plain"));
    EXPECT_NE(KsFsysMakePath(tmp.file("plain/sub").c_str()), KS_OK);
    // The path exists, but as a file. "Exists already" may therefore count as success only when it
    // is a directory.
    EXPECT_NE(KsFsysMakePath(tmp.file("plain").c_str()), KS_OK);
}

TEST(FsysFiles, CopyAndAppend) {
    TempDir tmp;
    std::string a = tmp.file("a"), b = tmp.file("b"), name = tmp.file("x;echo hacked");
    std::string data(200000, '\0');
    // 200000 bytes with a running pattern, zero bytes included, so a copy that stopped at a
    // terminator or mixed up its blocks would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Touch(a, data);
    Touch(b, "old contents that are longer");
    EXPECT_EQ(KsFsysCopy(b.c_str(), a.c_str()), KS_OK);  // (to, from)
    EXPECT_EQ(rixtest::ReadFile(b), rixtest::ReadFile(a));
    EXPECT_EQ(KsFsysCopy(name.c_str(), a.c_str()), KS_OK);  // a name is never a command
    EXPECT_EQ(rixtest::ReadFile(name).size(), data.size());
    // Onto itself, also through another spelling or a hard link: refused, the data stays.
    EXPECT_EQ(KsFsysCopy(a.c_str(), a.c_str()), KSERR_ILLEGAL_PARAMETER);
    fs::create_hard_link(a, tmp.file("link"));
    // The two names differ in every spelling, so comparing paths cannot catch this; the files
    // themselves have to be compared.
    EXPECT_EQ(KsFsysCopy(tmp.file("link").c_str(), (tmp.path() / "." / "a").c_str()), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(rixtest::ReadFile(a).size(), data.size());
    EXPECT_EQ(KsFsysCopy(b.c_str(), tmp.file("missing").c_str()), KSERR_NOT_FOUND);

    Touch(b, "head:");
    EXPECT_EQ(KsFsysAppendFile(b.c_str(), a.c_str()), KS_OK);
    auto appended = rixtest::ReadFile(b);
    // The 5 is the length of "head:", which must still stand in front of the added data.
    ASSERT_EQ(appended.size(), 5 + data.size());
    EXPECT_EQ(std::string(appended.begin() + 5, appended.end()), data);
    EXPECT_EQ(KsFsysAppendFile(a.c_str(), a.c_str()), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(rixtest::ReadFile(a).size(), data.size());
    // Appending reports a missing source as a failed open, where the copy above says "not found".
    EXPECT_EQ(KsFsysAppendFile(b.c_str(), tmp.file("missing").c_str()), KSERR_FILE_OPEN);
}

TEST(FsysFiles, CopyFromAPipeIsRefusedAtOnce) {
    // A pipe without a writer is no file to copy: refused without waiting for a writer.
    TempDir tmp;
    const std::string pipe = tmp.file("pipe"), to = tmp.file("to");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    pid_t pid = fork();
    // _exit ends the child without running destructors or exit handlers, so the child does not
    // clean up the parent's TempDir or write a test report of its own. Its exit code carries the
    // verdict.
    if (pid == 0) _exit(KsFsysCopy(to.c_str(), pipe.c_str()) == KSERR_ILLEGAL_PARAMETER ? 0 : 1);
    int status = 0;
    bool ended = false;
    // 500 tries with 10 ms between them give the child about five seconds. WNOHANG keeps the test
    // itself from hanging if the copy waits on the pipe.
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        // A child that is still waiting is killed and then collected, so that no process outlives
        // the test.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refusal must come before the target is created.
    EXPECT_FALSE(fs::exists(to));
}

// Waits up to five seconds for a child; answers whether it ended, with its status.
bool WaitChild(pid_t pid, int *status) {
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        usleep(10000);
    }
    // After the time limit the child is killed and collected without its status, so *status means
    // something only when the answer is true.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

TEST(FsysFiles, AppendOntoAPipeWhoseReaderHasGoneFails) {
    // The reader of a FIFO takes one byte and goes: the append fails with a status instead of
    // ending the program with SIGPIPE.
    TempDir tmp;
    const std::string pipe = tmp.file("pipe"), from = tmp.file("from");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // One mebibyte is more than a pipe normally buffers, so the child is still writing when the
    // reader closes.
    rixtest::WriteFile(from, std::vector<unsigned char>(1 << 20, 'x'));
    pid_t pid = fork();
    if (pid == 0) _exit(KsFsysAppendFile(pipe.c_str(), from.c_str()) == KSERR_FILE_WRITE ? 0 : 1);
    // Opening a FIFO for reading waits for a writer and the other way round, so the two processes
    // meet here.
    int reader = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char byte = 0;
    // The byte proves that the child has begun to write; closing before that would test a
    // different case.
    EXPECT_EQ(read(reader, &byte, 1), 1);
    close(reader);
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status));
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FsysNames, SameNameFoldsAsciiWhateverTheLocale) {
    // In a Latin-1 locale the runtime's caseless compare calls \xC9 and \xE9 (two different file
    // names) the same; only ASCII letters are folded.
    TempDir tmp;
    const std::string locale = tmp.file("de_DE.ISO-8859-1");
    // The slash in the name makes localedef write into the temporary directory, so no rights to
    // the system's locales are needed. Where that fails the test is skipped, not failed.
    if (rixtest::Run("localedef -i de_DE -f ISO-8859-1 '" + locale + "'") != 0 || !fs::exists(locale))
        GTEST_SKIP() << "no Latin-1 locale can be made here";
    // Each failure has its own number: 2 if the locale cannot be set, 1 if the two different
    // letters count as equal, 3 if ASCII case is not ignored. setenv and setlocale act on a whole
    // process, so run directly here they would carry over into later tests.
    EXPECT_EQ(rixtest::RunInChild([&] {
                  setenv("LOCPATH", tmp.path().c_str(), 1);
                  if (!setlocale(LC_ALL, "de_DE.ISO-8859-1")) return 2;
                  int32_t same = -1;
                  if (KsFsysSameName("\xC9.tif", "\xE9.tif", &same) != KS_OK || same != 0) return 1;
                  if (KsFsysSameName("\xC9.TIF", "\xC9.tif", &same) != KS_OK || same != 1) return 3;
                  return 0;
              }),
              0);
}

TEST(FsysFiles, SearchPath) {
    TempDir tmp;
    fs::create_directory(tmp.file("d1"));
    fs::create_directory(tmp.file("d2"));
    Touch(tmp.file("d2/tool.cfg"));
    char out[KSFSYS_PATH_SIZE];
    std::string list = tmp.file("d1") + ";" + tmp.file("d2");
    // The answer is 1 for found, 0 for not found, or an error code. Callers must compare with 1,
    // because an error is not zero either.
    EXPECT_EQ(KsFsysSearchPath(out, list.c_str(), "tool.cfg"), 1);
    EXPECT_EQ(std::string(out), tmp.file("d2/tool.cfg"));
    EXPECT_EQ(KsFsysSearchPath(out, list.c_str(), "none.cfg"), 0);
    // When nothing is found the buffer receives the bare name and is not left empty.
    EXPECT_STREQ(out, "none.cfg");
    setenv("KSFSYS_TEST_PATH", list.c_str(), 1);
    EXPECT_EQ(KsFsysSearchEnvPath(out, "KSFSYS_TEST_PATH", "tool.cfg"), 1);
    unsetenv("KSFSYS_TEST_PATH");

    // Found, but the full name does not fit the result buffer: 49, not "found" with nothing.
    const std::string deep = tmp.file(std::string(200, 'd')), file(80, 'f');
    fs::create_directory(deep);
    Touch(deep + "/" + file);
    EXPECT_EQ(KsFsysSearchPath(out, (tmp.file("d1") + ";" + deep).c_str(), file.c_str()), KSERR_BUFFER_TOO_SMALL);
    // Without a list the name is looked up as it stands, and the same limit applies.
    EXPECT_EQ(KsFsysSearchPath(out, nullptr, (deep + "/" + file).c_str()), KSERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(out, "");
}

TEST(FsysFiles, CreateUnique) {
    TempDir tmp;
    std::string fmt = tmp.file("out%03d.tmp");
    char name[KSFSYS_PATH_SIZE];
    int32_t fd = -1;
    EXPECT_EQ(KsFsysCreateUnique(&fd, name, nullptr, 0, 100), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFsysCreateUnique(&fd, name, fmt.c_str(), 0, 5), KSERR_ILLEGAL_PARAMETER);
    // The pattern must contain exactly one number field. None, a second one or a %s is a syntax
    // error, which also keeps a caller's text from reaching the formatter with arguments that do
    // not fit.
    EXPECT_EQ(KsFsysCreateUnique(&fd, name, tmp.file("fixed.tmp").c_str(), 0, 100), KSERR_SYNTAX);
    EXPECT_EQ(KsFsysCreateUnique(&fd, name, tmp.file("%s%d").c_str(), 0, 100), KSERR_SYNTAX);
    EXPECT_EQ(KsFsysCreateUnique(&fd, name, tmp.file("%d%d").c_str(), 0, 100), KSERR_SYNTAX);
    Touch(tmp.file("out000.tmp"));
    // A dangling link at the next number is never followed.
    fs::create_symlink(tmp.file("victim"), tmp.file("out001.tmp"));
    ASSERT_EQ(KsFsysCreateUnique(&fd, name, fmt.c_str(), -1, 20), KS_OK);
    // 000 is taken by a file and 001 by the link, so 002 is the first free number. An exclusive
    // create counts the link itself as taken and leaves its target alone.
    EXPECT_EQ(std::string(name), tmp.file("out002.tmp"));
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(fs::exists(tmp.file("victim")));
    // Both results can be left out; the file is created all the same.
    ASSERT_EQ(KsFsysCreateUnique(nullptr, nullptr, fmt.c_str(), 0, 20), KS_OK);
    EXPECT_TRUE(fs::exists(tmp.file("out003.tmp")));
    // This fills 004 to 019, written with three digits as %03d does. The limit of 20 is not tried
    // itself, so the next call finds no free number although 020 does not exist.
    for (int i = 4; i < 20; ++i) Touch(tmp.file("out0" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".tmp"));
    EXPECT_EQ(KsFsysCreateUnique(nullptr, nullptr, fmt.c_str(), 0, 20), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(KsFsysCreateUnique(nullptr, nullptr, (tmp.file("") + std::string(300, 'x') + "%d").c_str(), 0, 20),
              KSERR_BUFFER_TOO_SMALL);
}

namespace {

// A small tree: top/{a.tif, b.txt, .hidden.tif, sub/{c.tif, deep/d.tif}, empty/, loop -> top, f -> b.txt}
struct Tree {
    // Members are initialised in the order of declaration, and top is built from tmp, so tmp must
    // stay first.
    TempDir tmp;
    std::string top;
    Tree() : top(tmp.file("top")) {
        fs::create_directories(top + "/sub/deep");
        fs::create_directory(top + "/empty");
        // This is one directory whose name contains dots and backslashes; code that took '\' for a
        // separator would see ".." steps in it.
        fs::create_directory(top + "/odd..\\..\\dir");
        Touch(top + "/a.tif");
        Touch(top + "/b.txt");
        Touch(top + "/.hidden.tif");
        Touch(top + "/noext");
        Touch(top + "/sub/c.tif");
        Touch(top + "/sub/deep/d.tif");
        Touch(top + "/odd..\\..\\dir/e.tif");
        // This link leads back to the top, so a walk that followed it would not come to an end.
        fs::create_directory_symlink(top, top + "/loop");
        fs::create_symlink(top + "/b.txt", top + "/f.tif");
    }
};

std::vector<std::string> Search(const std::string &pattern, int32_t kind) {
    std::vector<std::string> out;
    KsFsysFind *find = nullptr;
    // A search that cannot be opened gives an empty list, so a test using this helper cannot tell
    // an error from no match. Wildcards checks the status separately.
    if (KsFsysFindFirst(&find, pattern.c_str(), kind) != KS_OK) return out;
    char path[KSFSYS_PATH_SIZE];
    int32_t k;
    while (KsFsysFindNext(find, path, &k) == KS_OK) out.push_back(path);
    KsFsysFindClose(find);
    // Directories are read in no fixed order, so the result is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
}

// The walk goes on as long as the callback answers 0.
int32_t Collect(void *user, const char *path) {
    static_cast<std::vector<std::string> *>(user)->push_back(path);
    return 0;
}

}  // namespace

TEST(FsysSearch, Wildcards) {
    Tree t;
    const std::string p = t.top + "/";
    using V = std::vector<std::string>;
    // Unlike in a shell, a leading '*' matches the hidden file too. f.tif is a link to a file and
    // counts as a file.
    EXPECT_EQ(Search(p + "*.tif", 0), (V{p + ".hidden.tif", p + "a.tif", p + "f.tif"}));
    EXPECT_EQ(Search(p + "?.t*", KSFSYS_KIND_FILE), (V{p + "a.tif", p + "b.txt", p + "f.tif"}));
    // "*.*" takes in every name, "noext" without a dot included.
    EXPECT_EQ(Search(p + "*.*", KSFSYS_KIND_FILE),
              (V{p + ".hidden.tif", p + "a.tif", p + "b.txt", p + "f.tif", p + "noext"}));
    // Directory links are not directories of a search; "." and ".." are found but not delivered.
    EXPECT_EQ(Search(p + "*.*", KSFSYS_KIND_DIR), (V{p + "empty", p + "odd..\\..\\dir", p + "sub"}));
    // Five files and three directories; the link to the top and the two dot entries are not
    // counted.
    EXPECT_EQ(Search(p + "*", 1).size(), 8u);  // both kinds
    EXPECT_EQ(Search(p + "[a].tif", 0), V{});  // '[' is an ordinary character
    KsFsysFind *find = nullptr;
    // A search without any match already fails when it is opened, and the handle stays null, so
    // there is nothing to close.
    EXPECT_EQ(KsFsysFindFirst(&find, (p + "*.none").c_str(), 0), KSERR_DIRSEARCH_OPEN);
    EXPECT_EQ(find, nullptr);
    EXPECT_EQ(KsFsysFindFirst(&find, (p + "missing/*").c_str(), 0), KSERR_DIRSEARCH_OPEN);
    // "." found first makes an empty directory's search succeed and end at once.
    ASSERT_EQ(KsFsysFindFirst(&find, (p + "empty/*.*").c_str(), KSFSYS_KIND_DIR), KS_OK);
    char path[KSFSYS_PATH_SIZE];
    EXPECT_EQ(KsFsysFindNext(find, path, nullptr), KSERR_DIRSEARCH_NEXT);
    EXPECT_EQ(KsFsysFindClose(find), KS_OK);
    EXPECT_EQ(KsFsysFindClose(nullptr), KS_OK);
}

TEST(FsysSearch, RelativePatternNamesAbsolutePaths) {
    Tree t;
    InDir in(t.top + "/sub");
    auto found = Search("../*.txt", 0);
    ASSERT_EQ(found.size(), 1u);
    // The result is absolute with the ".." resolved. It is compared with the canonical path
    // because the current directory is reported with links resolved.
    EXPECT_EQ(found[0], fs::canonical(t.top).string() + "/b.txt");
}

TEST(FsysSearch, DataSetPattern) {
    KsFsysFind *find = nullptr;
    ASSERT_EQ(KsFsysFindFirst(&find, "MVS:'USER.LIB(A)'", 0), KS_OK);
    EXPECT_EQ(find->kind, KSFSYS_KIND_FILE);
    char path[KSFSYS_PATH_SIZE];
    // A data set name is not looked up on disk: the pattern itself is delivered once, and the next
    // step reports the end.
    EXPECT_EQ(KsFsysFindNext(find, path, nullptr), KS_OK);
    EXPECT_STREQ(path, "MVS:'USER.LIB(A)'");
    EXPECT_EQ(KsFsysFindNext(find, path, nullptr), KSERR_DIRSEARCH_NEXT);
    KsFsysFindClose(find);
}

TEST(FsysSearch, WalkTree) {
    Tree t;
    const std::string p = t.top + "/";
    std::vector<std::string> seen;
    // The 1 asks for subdirectories as well. The pattern applies to file names at every level,
    // while the directories passed on the way need not match it.
    EXPECT_EQ(KsFsysForEachFile((p + "*.tif").c_str(), 1, Collect, &seen), KS_OK);
    std::sort(seen.begin(), seen.end());
    // The link back to the top is not followed, the odd directory name is one component.
    EXPECT_EQ(seen, (std::vector<std::string>{p + ".hidden.tif", p + "a.tif", p + "f.tif",
                                              p + "odd..\\..\\dir/e.tif", p + "sub/c.tif",
                                              p + "sub/deep/d.tif"}));
    seen.clear();
    EXPECT_EQ(KsFsysForEachFile((p + "*.tif").c_str(), 0, Collect, &seen), KS_OK);
    EXPECT_EQ(seen.size(), 3u);
    // A pattern that matches nothing: 30 without recursion; the recursive walk finds the deep file.
    seen.clear();
    EXPECT_EQ(KsFsysForEachFile((p + "d.tif").c_str(), 0, Collect, &seen), KSERR_DIRSEARCH_OPEN);
    EXPECT_EQ(KsFsysForEachFile((p + "d.tif").c_str(), 1, Collect, &seen), KS_OK);
    EXPECT_EQ(seen, std::vector<std::string>{p + "sub/deep/d.tif"});
    // A callback's answer stops the walk at once.
    int calls = 0;
    auto stop = [](void *user, const char *) -> int32_t {
        ++*static_cast<int *>(user);
        return 5;
    };
    // The callback's 5 becomes the result of the whole call, and the count of 1 shows that none of
    // the other matches was handed over.
    EXPECT_EQ(KsFsysForEachFile((p + "*.tif").c_str(), 1, stop, &calls), 5u);
    EXPECT_EQ(calls, 1);
    // Without a callback the walk still runs and succeeds.
    EXPECT_EQ(KsFsysForEachFile((p + "*.tif").c_str(), 1, nullptr, nullptr), KS_OK);
}
