// libstdc++'s <regex> gives false -Wmaybe-uninitialized warnings in the sanitizer build.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksfio.h"
#include "ksfsys.h"
#include "ksos.h"
#include "ksrc.h"
#include "ksstack.h"
#include "kstrace.h"
#include "rixtest.hpp"

namespace fs = std::filesystem;

// The offsets are pinned at compile time, so a field that is inserted, resized or reordered stops
// the build here. The numbers also give sizes: name runs from 5 to 261, which is 256 bytes or 255
// characters and a terminator, and directory runs from 261 to 521, which is 260 bytes.
static_assert(offsetof(TrcHook, allocated) == 0);
static_assert(offsetof(TrcHook, level) == 4);
static_assert(offsetof(TrcHook, name) == 5);
static_assert(offsetof(TrcHook, directory) == 261);
static_assert(offsetof(TrcHook, fileName) == 521);
static_assert(offsetof(TrcHook, openFile) == 784);
static_assert(offsetof(TrcHook, lineBuffer) == 824);
static_assert(offsetof(TrcHook, indentWidth) == 848);

namespace {

// SetUp and TearDown clear every variable in this list. A test that sets a further variable must
// add it here, or the value leaks into later tests of the same process. The names ending in
// _base_tests hold only while the test program itself is called base_tests.
const char *const kEnvVars[] = {"KSTRACE", "KSTRACEPATH", "KSTRACEPATH_base_tests", "KSTRACEKEEPOPEN",
                                "KSTRACEKEEPOPEN_base_tests", "KS.TEST.TRACE.FILENAME", "KS.TEST.TRACE.LEVEL",
                                "KS.TEST.TRACE.OPTIONS", "KS.MYCOMP.TRACE.FILENAME"};

// A file that does not exist gives an empty string, not an error. Binary mode keeps the bytes as
// they were written, which the dump test needs for values such as 0x80.
std::string Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A newline ends a line and does not start another, so "kept\n" counts as one line and a missing
// file as none. A last line without a newline still counts, so a test for whole lines must look at
// the raw text as well.
std::vector<std::string> Lines(const std::string &path) {
    std::vector<std::string> out;
    std::string text = Slurp(path), line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Names the calling thread, so it must run on the thread whose lines are expected. %04X sets a
// minimum width only: the id 0x1A2B gives "T1A2B", a larger one gives more digits.
std::string Thread() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%04X", static_cast<unsigned>(gettid()));
    return buf;
}

// The date and time fields of a line: "DD.MM.YYYY HH:MM:SS ".
const std::string kStamp = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d )";

// Puts a backslash before each regex character, so that literal text can be joined with patterns
// such as kStamp: "rc=(0x2c" becomes "rc=\(0x2c". In the replacement, $& stands for the matched
// character.
std::string Esc(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Runs fn in a child process: its exit status, 128 + the signal that ended it, or -1 when it did not
// end within the time (it is killed then).
int InChild(const std::function<int()> &fn, int seconds = 10) {
    // _exit ends the child without exit handlers and without flushing stdio buffers copied from
    // the parent. A function that wants the normal end of a process has to call std::exit itself.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    // Polls every 10 ms, so the default of 10 seconds makes 1000 rounds. A blocking wait would
    // hang the whole test run when the child hangs.
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // The killed child is still collected here, otherwise it would stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

// The iterator's own descriptor on /proc/self/fd is counted too. It is there in every call, so
// compare two results and do not rely on the absolute number.
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

std::string ProgramDir() {
    char buf[KSFSYS_PATH_SIZE];
    // readlink writes no terminator, hence the one byte held back. On failure it returns -1 and
    // the directory becomes an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    return fs::path(buf).parent_path().string();
}

// Gives each test a trace file of its own and puts the process-wide trace state back afterwards.
// The default instance, the level, the trace-off counter, the prefix formatter and the environment
// outlive a test, so whatever a test changes there has to be undone in TearDown.
class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *v : kEnvVars) unsetenv(v);
        file_ = tmp_.file("t.trc");
    }
    void TearDown() override {
        // Initialisations are counted, so a test that stopped halfway may need more than one
        // terminate. The limit of 100 keeps a count that never reaches zero from looping for ever.
        for (int i = 0; i < 100 && TrcIsInitialized(); ++i) TrcTerminate(nullptr);
        TrcSetLevel(nullptr, TRC_FATAL);  // trace-off counter back to 0
        TrcSetPrefixFormatter(nullptr);
        for (const char *v : kEnvVars) unsetenv(v);
    }
    // The default instance on a file of the temporary directory.
    void Init(unsigned options = 0, bool stamps = false) {
        // ASSERT_EQ leaves only this helper, not the test that called it. Date and time are off
        // unless asked for, so that most tests can compare lines literally instead of by pattern.
        ASSERT_EQ(TrcInitExtended("test", nullptr, options, file_.c_str()), KS_OK);
        TrcSetDate(nullptr, stamps);
        TrcSetTime(nullptr, stamps);
    }
    rixtest::TempDir tmp_;
    std::string file_;
};

}  // namespace

// Each report shows its code in hexadecimal and decimal, then name and text: KSERR_OUT_OF_MEMORY
// appears as 0x2c,44. A code without a name, such as 0x1008, still gets a line and is returned
// unchanged. regex_match covers the whole text, so a third line would fail the test.
TEST_F(Trace, ErrorReportLine) {
    Init(0, true);
    EXPECT_FALSE(fs::exists(file_));  // started anew and removed at initialisation
    EXPECT_EQ(KsReportRc("ksmem", 250, KSERR_OUT_OF_MEMORY), KSERR_OUT_OF_MEMORY);
    EXPECT_EQ(KsReportRc("rixtif", 7, 0x1008), 0x1008u);
    std::string expected = kStamp + "FATAL ksmem          250 " + Thread() +
                           Esc(" rc=(0x2c,44,KSERR_OUT_OF_MEMORY        mem alloc failed)") + "\n" + kStamp +
                           "FATAL rixtif           7 " + Thread() + Esc(" rc=(0x1008,4104,KSERR...UNKNOWN...)") + "\n";
    std::string text = Slurp(file_);
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

// At the starting level only fatal and severe lines get through, and both carry the label FATAL,
// so the first TrcError is missing from the expected list. The columns are fixed: a level without
// a name shows its number, and a source loses its directory part and is cut to 12 characters, as
// in "averyverylon".
TEST_F(Trace, LevelsLabelsAndSources) {
    Init();
    TrcError(nullptr, "a", 1, "error");
    TrcFatal(nullptr, "a", 2, "fatal");
    TrcSevere(nullptr, "a", 3, "severe");
    TrcSetLevel(nullptr, TRC_LOW);
    TrcLow(nullptr, "a", 4, "low %d", 4);
    TrcHigh(nullptr, "a", 5, "high");
    TrcInfo(nullptr, "a", 6, "info");
    TrcWarn(nullptr, "a", 7, "warn");
    TrcError(nullptr, "a", 8, "error");
    TrcPrint(nullptr, "a", 9, 6, "six");
    TrcFatal(nullptr, "os2\\ksfioos", 10, "short");
    TrcFatal(nullptr, "averyverylongmodulename", 12345, "cut");
    TrcFatal(nullptr, nullptr, 11, "no prefix");
    // TRC_FMT_RAW adds no newline, and without TRC_FMT_PREFIX there is no prefix either.
    // "rawpiece", "|" and the later "unfiltered" line therefore end up in one line of the file.
    TrcPrintEx(nullptr, "a", 12, TRC_LOW, TRC_FMT_PREFIX | TRC_FMT_RAW, "raw%s", "piece");
    TrcPrintEx(nullptr, nullptr, 0, TRC_LOW, TRC_FMT_RAW, "|");
    TrcSetLevel(nullptr, 200);  // above 10: every trace operation off
    TrcFatal(nullptr, "a", 13, "off");
    TrcSetLevel(nullptr, TRC_FATAL);
    TrcError(nullptr, "a", 14, "filtered");
    // TrcPrintEx does not compare its level with the instance's: this TRC_LOW line is written
    // although the level is TRC_FATAL. Only switching tracing off, as the level 200 did above,
    // would stop it.
    TrcPrintEx(nullptr, "a", 15, TRC_LOW, TRC_FMT_PREFIX, "unfiltered");
    const std::string t = Thread();
    std::vector<std::string> expected = {
        "FATAL a                2 " + t + " fatal",
        "FATAL a                3 " + t + " severe",
        "LOW   a                4 " + t + " low 4",
        "HIGH  a                5 " + t + " high",
        "INFO  a                6 " + t + " info",
        "WARN  a                7 " + t + " warn",
        "ERROR a                8 " + t + " error",
        "6     a                9 " + t + " six",
        "FATAL ksfioos         10 " + t + " short",
        "FATAL averyverylon 12345 " + t + " cut",
        "no prefix",
        "LOW   a               12 " + t + " rawpiece|LOW   a               15 " + t + " unfiltered",
    };
    EXPECT_EQ(Lines(file_), expected);
    char scratch[8];
    EXPECT_STREQ(TrcLevelName(6, scratch), "6    ");
    EXPECT_STREQ(TrcLevelName(255, scratch), "255  ");
    EXPECT_STREQ(TrcLevelName(TRC_TIME, scratch), "TIME ");
}

// The system's own texts of the last-error, version and hidden-file lines, in full.
TEST_F(Trace, LastErrorVersionAndHiddenFileLines) {
    Init();
    TrcSetLevel(nullptr, TRC_LOW);
    char text[256];
    ASSERT_EQ(KsOsErrorText(EACCES, text, sizeof text), KS_OK);
    std::string errorText = text;
    // The trace line shows the system's text without blanks around it, so the expected text is
    // trimmed the same way.
    errorText.erase(0, errorText.find_first_not_of(' '));
    errorText.erase(errorText.find_last_not_of(' ') + 1);
    errno = EACCES;
    TrcLastError(nullptr, "le", 1);
    // Set again because the call before may have changed errno, and the line reports the value
    // found on entry.
    errno = EACCES;
    TrcLastErrorFatal(nullptr, "le", 2);
    TrcOsVersion(nullptr, "ver", 3);
    KsOsVersion v;
    ASSERT_EQ(KsOsQueryVersion(&v), KS_OK);
    const std::string hidden = tmp_.file("hidden.bin");
    int32_t h = -1;
    // The open succeeds although the flag is not supported. The refusal shows only as a FATAL line
    // from ksfioos, which is the fourth line of the file.
    ASSERT_EQ(KsFioOpen(&h, hidden.c_str(), FIOAC_WRITE | FIOAC_CREATE, FIOSC_HIDDEN), KS_OK);
    KsFioClose(h);
    const std::string t = Thread();
    const std::string last = "System \"last\" error '" + std::to_string(EACCES) + "': '" + errorText + "'";
    std::vector<std::string> expected = {
        "HIGH  le               1 " + t + " " + last,
        "FATAL le               2 " + t + " " + last,
        "INFO  ver              3 " + t + " OS: Linux Version: " + std::to_string(v.major) + "." +
            std::to_string(v.minor) + " Build: " + std::to_string(v.build) + " Service Level: " + v.serviceLevel,
    };
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 4u);
    // The fourth line carries a source line number of another module, which shifts with every edit
    // there. It is taken out of the exact comparison and matched below with any number.
    lines.pop_back();
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(std::regex_match(Lines(file_)[3], std::regex("FATAL ksfioos +[0-9]+ " + t + Esc(" open file '" + hidden +
                                                                  "', creation flag FIOSC_HIDDEN not supported"))))
        << Lines(file_)[3];
}

// The elapsed time differs from run to run, but its field is eight characters wide. The pattern
// therefore fixes the width and accepts blanks and digits.
TEST_F(Trace, TimeLinesCarryElapsedMilliseconds) {
    Init(0, true);
    TrcSetLevel(nullptr, TRC_LOW);
    TrcTime(nullptr, "perf", 3, "step");
    std::string text = Slurp(file_);
    EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "TIME  perf             3 " + Thread() + R"( ms[ \d]{8} step\n)")))
        << text;
}

// TrcDisable and TrcEnable count, while setting a level up to 10 clears the count in one step:
// after two disables, TrcSetLevel(5) alone is enough for "three" to be written. A level above 10
// switches off, so KSTRACE=11 suppresses "four".
TEST_F(Trace, TraceOffCounter) {
    Init();
    TrcDisable();
    TrcFatal(nullptr, "a", 1, "one");
    TrcEnable();
    TrcFatal(nullptr, "a", 2, "two");
    TrcDisable();
    TrcDisable();
    TrcSetLevel(nullptr, 5);  // switches tracing on again at once
    TrcFatal(nullptr, "a", 3, "three");
    setenv("KSTRACE", "11", 1);
    TrcSetLevelFromEnv(nullptr);
    TrcFatal(nullptr, "a", 4, "four");
    // Text without digits gives level 0 and not an error.
    setenv("KSTRACE", "abc", 1);
    EXPECT_EQ(TrcSetLevelFromEnv(nullptr), 11u);
    EXPECT_EQ(TrcQueryLevel(nullptr), 0);
    // 266 ends up as level 10, which is 266 - 256: the value is reduced to eight bits, so it does
    // not count as a level above 10.
    setenv("KSTRACE", "266", 1);
    TrcSetLevelFromEnv(nullptr);
    EXPECT_EQ(TrcQueryLevel(nullptr), 10);
    uint8_t previous = 0;
    EXPECT_EQ(TrcSetLevelEx(nullptr, 7, &previous), KS_OK);
    EXPECT_EQ(previous, 10);
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("two"), std::string::npos);
    EXPECT_NE(lines[1].find("three"), std::string::npos);
}

// An entry line is written at the old depth and then deepens it; an exit line first goes back and
// is then written. The blanks after the thread field are one plus depth times width: "deep" has
// depth 2 and width 3, which makes 7, and "<inner" is back at depth 1 with 4. The exit too many
// leaves the depth at 0.
TEST_F(Trace, EntryExitIndentation) {
    Init();
    TrcSetLevel(nullptr, TRC_LOW);
    TrcEntry(nullptr, "m", 1, ">outer %d", 1);
    TrcInfo(nullptr, "m", 2, "inside");
    TrcEntry(nullptr, "m", 3, "inner");  // not '>': the syntax line first
    TrcSetIndent(nullptr, 3);
    TrcInfo(nullptr, "m", 4, "deep");
    // A raw piece gets neither prefix nor indentation, and brings its own newline.
    TrcPrintEx(nullptr, nullptr, 0, TRC_INFO, TRC_FMT_RAW, "raw\n");
    TrcExit(nullptr, "m", 5, "<inner");
    TrcExit(nullptr, "m", 6, "<outer");
    TrcExit(nullptr, "m", 7, "<extra");
    TrcSetIndent(nullptr, 2);
    TrcInfo(nullptr, "m", 8, "flat");
    const std::string t = Thread();
    std::vector<std::string> expected = {
        "LOW   m                1 " + t + " >outer 1",
        "INFO  m                2 " + t + "   inside",
        "FATAL m                3 " + t + "   TrcEntry:Invalid Syntax:Formatstring must begin with '>' !!!",
        "LOW   m                3 " + t + "   inner",
        "INFO  m                4 " + t + "       deep",
        "raw",
        "LOW   m                5 " + t + "    <inner",
        "LOW   m                6 " + t + " <outer",
        "LOW   m                7 " + t + " <extra",
        "INFO  m                8 " + t + " flat",
    };
    EXPECT_EQ(Lines(file_), expected);
}

// At level FATAL the entry lines are not written but kept, and an error report writes those still
// open after its own line. An exit drops its entry, so ">strip 3" does not appear while ">strip 4"
// does. Filtered entries still count for the indentation: the first report stands at depth 2, four
// blanks further in than the second.
TEST_F(Trace, LineStackDumpedWithTheReport) {
    Init(TRC_OPT_LINESTACK);
    // The argument contains "%s" on purpose. The kept line is already formatted, and using it as a
    // format string again in the dump would read an argument that is not there.
    TrcEntry(nullptr, "tifread", 10, ">TifRead %s", "100%s done");
    TrcEntry(nullptr, "tifstrip", 20, ">strip %d", 3);
    TrcExit(nullptr, "tifstrip", 21, "<strip");
    TrcEntry(nullptr, "tifstrip", 22, ">strip %d", 4);
    KsReportRc("rixtif", 99, KSERR_FILE_READ);
    TrcExit(nullptr, "tifstrip", 23, "<strip");
    TrcExit(nullptr, "tifread", 11, "<TifRead");
    KsReportRc("rixtif", 100, KSERR_FILE_READ);
    const std::string t = Thread();
    const std::string second = "FATAL                  0 " + t + " ";
    std::vector<std::string> expected = {
        "FATAL rixtif          99 " + t + "     rc=(0xc,12,KSERR_FILE_READ            error reading file)",
        second + "    LOW   tifread         10 " + t + " >TifRead 100%s done",
        second + "    LOW   tifstrip        22 " + t + "   >strip 4",
        "FATAL rixtif         100 " + t + " rc=(0xc,12,KSERR_FILE_READ            error reading file)",
    };
    EXPECT_EQ(Lines(file_), expected);
    TrcDumpStack(nullptr);  // empty now
    EXPECT_EQ(Lines(file_).size(), 4u);
}

// A hex row holds 8 bytes and a text row 60 characters, so the second offsets are 00000008 and
// 0000003C. Short hex rows are filled up with three blanks for each missing byte: six missing
// bytes make 18, which keeps the character column in place. Bytes below 0x20 become dots, while
// 0x7F, 0x80 and 0xFF are passed through unchanged.
TEST_F(Trace, Dumps) {
    Init();
    TrcSetLevel(nullptr, TRC_LOW);
    const unsigned char hex[10] = {0x41, 0x42, 0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF, 0x43, 0x0A};
    TrcDumpHex(nullptr, "d", 1, hex, 10);
    // A length of zero writes no line at all, not even an offset.
    TrcDumpHex(nullptr, "d", 2, hex, 0);
    std::string text(70, 'x');
    // Index 65 is the sixth character of the second row, where the expected text has its dot.
    text[65] = '\t';
    TrcDumpText(nullptr, "d", 3, reinterpret_cast<const unsigned char *>(text.data()), 70);
    const std::string t = Thread();
    std::string expected = "LOW   d                1 " + t + "     00000000  41 42 00 1F 20 7F 80 FF   AB.. \x7F\x80\xFF\n" +
                           "LOW   d                1 " + t + "     00000008  43 0A " + std::string(18, ' ') + "  C.\n" +
                           "INFO  d                3 " + t + "     00000000  " + std::string(60, 'x') + "\n" +
                           "INFO  d                3 " + t + "     0000003C  xxxxx.xxxx\n";
    EXPECT_EQ(Slurp(file_), expected);

    char line[100];
    const unsigned char abc[3] = {0x41, 0x42, 0x43};
    // The third argument is the offset to print, 16 giving 00000010, and the fourth the number of
    // bytes. Five missing bytes leave 15 blanks.
    TrcDumpLine(line, abc, 16, 3, 1);
    EXPECT_EQ(std::string(line), "    00000010  41 42 43 " + std::string(15, ' ') + "  ABC");
}

// A line longer than the buffer makes the buffer grow and is written in full, and the line after
// it is written normally.
TEST_F(Trace, LongLineGrowsTheBuffer) {
    Init();
    std::string big(30000, 'q');
    TrcFatal(nullptr, "big", 1, "%s", big.c_str());
    TrcFatal(nullptr, "big", 2, "after");
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FATAL big              1 " + Thread() + " " + big);
    TrcHook *hook = nullptr;
    // The default instance is not handed out; an allocated one shows its buffer.
    ASSERT_EQ(TrcInitExtended("big", &hook, 0, tmp_.file("b.trc").c_str()), KS_OK);
    TrcFatal(hook, "big", 1, "%s", big.c_str());
    // For 30000 characters the buffer grows to at least twice that size. It keeps this size
    // afterwards, so the short line below neither shrinks nor enlarges it.
    EXPECT_GE(hook->bufferSize, 60000);
    const int32_t grown = hook->bufferSize;
    TrcFatal(hook, "big", 2, "small");
    EXPECT_EQ(hook->bufferSize, grown);
    // An indentation that no buffer can hold cuts the line instead of failing.
    TrcSetLevel(hook, TRC_LOW);
    TrcEntry(hook, "big", 3, ">e");
    TrcEntry(hook, "big", 4, ">e");
    // Two open entries times INT_MAX do not fit into 32 bits, so the width has to be limited
    // before it is used as a length.
    TrcSetIndent(hook, INT_MAX);
    TrcFatal(hook, "big", 5, "cut");
    EXPECT_EQ(hook->bufferSize, grown);
    TrcSetLevel(nullptr, TRC_FATAL);
    EXPECT_EQ(TrcTerminate(hook), KS_OK);
    auto blines = Lines(tmp_.file("b.trc"));
    ASSERT_EQ(blines.size(), 5u);
    // The cut line fills the buffer except for two bytes, the newline and the terminator.
    EXPECT_EQ(blines[4].size(), static_cast<size_t>(grown) - 2);
    const size_t prefix = ("FATAL big              5 " + Thread() + " ").size();
    // After the prefix there are only blanks: the indentation took the remaining room and the text
    // "cut" was dropped.
    EXPECT_EQ(blines[4].find_first_not_of(' ', prefix), std::string::npos);
}

// The prefix buffer holds 512 bytes, so 511 characters of the oversized prefix survive and the
// message follows directly after them, giving 511 + 4 characters in all. The formatter gets the
// source without its directory: "dir/src" arrives as "src".
TEST_F(Trace, CustomPrefixIsBounded) {
    Init();
    auto formatter = [](char *out, size_t room, const char *label, const char *source, int line, int reserved,
                        int) -> int {
        std::string wide(5000, 'P');
        // snprintf returns the length the text would have had, here above 5000. A writer that used
        // this result as the length of the prefix would read past the end of the buffer.
        int n = std::snprintf(out, room, "<%s|%s|%d|%d>%s", label, source, line, reserved, wide.c_str());
        return n;  // more than was written: the writer takes what is in the buffer
    };
    TrcPrefixProc proc = formatter;
    // Setting a formatter returns the one that was active before, and null goes back to the
    // default. The lambda has no captures, so it converts to a plain function pointer that can be
    // compared below.
    EXPECT_EQ(TrcSetPrefixFormatter(proc), &TrcDefaultPrefix);
    TrcFatal(nullptr, "dir/src", 42, "text");
    EXPECT_EQ(TrcSetPrefixFormatter(nullptr), proc);
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("<FATAL|src|42|0>PPP", 0), 0u);
    EXPECT_EQ(lines[0].size(), 511u + 4u);
    EXPECT_EQ(lines[0].substr(511), "text");
}

TEST_F(Trace, FileInProgramDirectory) {
    // The file lies outside the temporary directory, so the process id in its name keeps test runs
    // at the same time apart, and the test removes it itself at the end.
    const std::string name = "basebtrc" + std::to_string(getpid()) + ".trc";
    const std::string path = ProgramDir() + "/" + name;
    rixtest::WriteFile(path, "stale\n", 6);
    ASSERT_EQ(TrcInitExtended("rixtif", nullptr, 0, name.c_str()), KS_OK);
    EXPECT_FALSE(fs::exists(path));  // a stale file is removed at the first initialisation
    TrcFatal(nullptr, "rixtif", 1, "first");
    EXPECT_EQ(Lines(path).size(), 1u);
    TrcTerminate(nullptr);
    fs::remove(path);
}

// With a null file name the trace file is called after the program, with the extension .trc, and
// KSTRACEPATH still decides the directory.
TEST_F(Trace, DefaultFileNameIsTheProgramName) {
    const std::string path = ProgramDir() + "/base_tests.trc";
    setenv("KSTRACEPATH", tmp_.path().c_str(), 1);  // keeps the test out of the build folder
    ASSERT_EQ(TrcInitExtended("prog", nullptr, 0, nullptr), KS_OK);
    TrcFatal(nullptr, "p", 1, "line");
    EXPECT_EQ(Lines(tmp_.file("base_tests.trc")).size(), 1u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Trace, AppendKeepsExistingLines) {
    rixtest::WriteFile(file_, "old line\n", 9);
    Init(TRC_OPT_APPEND);
    TrcFatal(nullptr, "a", 1, "new");
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    // The count has to be back at zero, because a further initialisation of a running instance
    // would not be the first one.
    TrcTerminate(nullptr);
    // Without APPEND a first initialisation starts the file anew.
    Init();
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Trace, PathFromEnvironment) {
    fs::create_directory(tmp_.file("env"));
    fs::create_directory(tmp_.file("prog"));
    setenv("KSTRACEPATH", tmp_.file("env").c_str(), 1);
    // A name without a directory would go to the program's directory; the environment variable
    // takes its place.
    ASSERT_EQ(TrcInitExtended("e", nullptr, 0, "e.trc"), KS_OK);
    TrcFatal(nullptr, "e", 1, "to env");
    EXPECT_EQ(Lines(tmp_.file("env/e.trc")).size(), 1u);
    TrcTerminate(nullptr);

    setenv("KSTRACEPATH_base_tests", tmp_.file("prog").c_str(), 1);  // the program's own wins
    ASSERT_EQ(TrcInitExtended("e", nullptr, 0, "e.trc"), KS_OK);
    TrcFatal(nullptr, "e", 1, "to prog");
    EXPECT_EQ(Lines(tmp_.file("prog/e.trc")).size(), 1u);
    TrcTerminate(nullptr);

    // A directory that does not exist is not taken: the lines stay in the named file's directory.
    setenv("KSTRACEPATH_base_tests", tmp_.file("missing").c_str(), 1);
    Init();
    TrcFatal(nullptr, "e", 1, "kept");
    EXPECT_EQ(Lines(file_).size(), 1u);
    EXPECT_FALSE(fs::exists(tmp_.file("missing")));
    // A directory too long for the instance is refused whole, never cut to a shorter one.
    std::string longDir = tmp_.path().string() + "/" + std::string(300, 'd');
    TrcSetPath(nullptr, longDir.c_str());
    TrcFatal(nullptr, "e", 2, "still here");
    EXPECT_EQ(Lines(file_).size(), 2u);
}

// "Y" is not taken as a yes, while "yes" is. The program's own variable decides although the
// general one is still set to "Y".
TEST_F(Trace, KeepOpenFromEnvironment) {
    setenv("KSTRACEKEEPOPEN", "Y", 1);
    Init();
    TrcHook *hook = nullptr;
    ASSERT_EQ(TrcInitExtended("k", &hook, 0, tmp_.file("k1.trc").c_str()), KS_OK);
    EXPECT_EQ(hook->openFile, nullptr);
    EXPECT_FALSE(hook->options & TRC_OPT_KEEPOPEN);
    TrcTerminate(hook);
    setenv("KSTRACEKEEPOPEN_base_tests", "yes", 1);
    ASSERT_EQ(TrcInitExtended("k", &hook, 0, tmp_.file("k2.trc").c_str()), KS_OK);
    EXPECT_NE(hook->openFile, nullptr);
    EXPECT_TRUE(hook->options & TRC_OPT_KEEPOPEN);
    TrcFatal(hook, "k", 1, "kept open");
    // Read while the instance still holds the file open, so the line must not be waiting in a
    // stdio buffer.
    EXPECT_EQ(Lines(tmp_.file("k2.trc")).size(), 1u);  // flushed at once
    TrcSetKeepOpen(hook, 1);                            // argument 1 switches it off
    EXPECT_EQ(hook->openFile, nullptr);
    TrcFatal(hook, "k", 2, "reopened per line");
    EXPECT_EQ(Lines(tmp_.file("k2.trc")).size(), 2u);
    TrcTerminate(hook);
}

// With keep-open, a change of directory closes the file and opens it again. Each of these openings
// has to continue at the end of the file, since opening it anew would lose the lines already
// written. All six lines must be there, in order.
TEST_F(Trace, KeepOpenNeverTruncatesWrittenLines) {
    Init(TRC_OPT_KEEPOPEN);
    TrcFatal(nullptr, "k", 1, "one");
    // A directory that cannot be opened: the file of the stored directory is opened again at its end.
    TrcSetPath(nullptr, tmp_.file("missing").c_str());
    TrcFatal(nullptr, "k", 2, "two");
    // The same directory again, and the environment's directory being the same one.
    TrcSetPath(nullptr, tmp_.path().c_str());
    TrcFatal(nullptr, "k", 3, "three");
    setenv("KSTRACEPATH", tmp_.path().c_str(), 1);
    TrcUpdatePathFromEnv(nullptr);
    TrcFatal(nullptr, "k", 4, "four");
    TrcSetKeepOpen(nullptr, 1);
    TrcSetPath(nullptr, tmp_.path().c_str());  // without keep-open: the file stays
    TrcFatal(nullptr, "k", 5, "five");
    TrcSetKeepOpen(nullptr, 0);
    TrcFatal(nullptr, "k", 6, "six");
    auto lines = Lines(file_);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(lines[static_cast<size_t>(i)].find(
                      std::vector<std::string>{"one", "two", "three", "four", "five", "six"}[static_cast<size_t>(i)]),
                  std::string::npos);
}

TEST_F(Trace, InitCountNeverBelowZero) {
    Init();
    // The second call only raises the count, so the instance survives the first terminate below.
    Init();
    TrcTerminate(nullptr);
    EXPECT_TRUE(TrcIsInitialized());
    TrcTerminate(nullptr);
    EXPECT_FALSE(TrcIsInitialized());
    TrcTerminate(nullptr);  // extra: ignored
    // If these extra calls took the count below zero, the following Init would only bring it back
    // up and leave the instance uninitialised.
    TrcTerminate(nullptr);
    Init();  // initialises normally
    EXPECT_TRUE(TrcIsInitialized());
    TrcFatal(nullptr, "a", 1, "traced");
    EXPECT_EQ(Lines(file_).size(), 1u);
    // Terminate counts and frees while tracing is off.
    TrcDisable();
    TrcTerminate(nullptr);
    EXPECT_FALSE(TrcIsInitialized());
    // Tracing is on again here, so the missing second line is due to the ended instance and not to
    // the counter.
    TrcEnable();
    TrcFatal(nullptr, "a", 2, "lost");
    EXPECT_EQ(Lines(file_).size(), 1u);
}

TEST_F(Trace, AllocatedInstance) {
    // Passing the address of a pointer asks for an allocated instance; the caller owns it and
    // gives it back with TrcTerminate. It is independent of the default instance, as
    // TrcIsInitialized shows.
    TrcHook *hook = nullptr;
    // The name is cut to the 255 characters its field can hold next to the terminator.
    std::string name(300, 'n');
    ASSERT_EQ(TrcInitExtended(name.c_str(), &hook, TRC_OPT_LINESTACK, file_.c_str()), KS_OK);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->allocated, 1);
    EXPECT_EQ(std::string(hook->name), std::string(255, 'n'));
    EXPECT_NE(hook->lineStack, nullptr);
    EXPECT_STREQ(hook->fileName, "t.trc");
    EXPECT_EQ(std::string(hook->directory), tmp_.path().string());
    EXPECT_FALSE(TrcIsInitialized());  // the default instance is another one
    // Left open on purpose, so that the line stack still holds an entry when the instance ends. At
    // level FATAL it is kept but not written, so the file has one line.
    TrcEntry(hook, "x", 1, ">pending");
    TrcFatal(hook, "x", 2, "mine");
    TrcFatal(nullptr, "x", 3, "default, not initialised");
    EXPECT_EQ(TrcTerminate(hook), KS_OK);  // frees the kept line too (sanitizer build)
    EXPECT_EQ(Lines(file_).size(), 1u);
}

TEST_F(Trace, InitFromEnvironment) {
    // The option words are searched for anywhere in the text: "noappend" contains "append" and
    // therefore sets TRC_OPT_APPEND.
    EXPECT_EQ(TrcParseOptions("noappend,keepopen"), TRC_OPT_APPEND | TRC_OPT_KEEPOPEN);
    EXPECT_EQ(TrcParseOptions("none"), 0u);
    EXPECT_EQ(TrcParseOptions(nullptr), 0u);

    // A missing file name raises the trace-off counter. Init does not reset that counter, so the
    // first line is lost until TrcEnable is called.
    TrcInitFromEnv(nullptr, nullptr);  // no FILENAME: tracing off for the process
    EXPECT_FALSE(TrcIsInitialized());
    Init();
    TrcFatal(nullptr, "a", 1, "off");
    EXPECT_FALSE(fs::exists(file_));
    TrcEnable();
    TrcFatal(nullptr, "a", 2, "on");
    EXPECT_EQ(Lines(file_).size(), 1u);
    TrcTerminate(nullptr);

    const std::string envFile = tmp_.file("env.trc");
    rixtest::WriteFile(envFile, "kept\n", 5);
    setenv("KS.TEST.TRACE.FILENAME", envFile.c_str(), 1);
    setenv("KS.TEST.TRACE.LEVEL", "0", 1);
    setenv("KS.TEST.TRACE.OPTIONS", "append", 1);
    TrcHook *hook = nullptr;
    TrcInitFromEnv(&hook, "test");
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->level, 0);
    EXPECT_EQ(hook->options, TRC_OPT_APPEND);
    TrcLow(hook, "a", 1, "low");
    // Two lines prove two settings: "append" kept the old line, and level 0 let the TRC_LOW line
    // through.
    EXPECT_EQ(Lines(envFile).size(), 2u);
    TrcTerminate(hook);

    setenv("KS.MYCOMP.TRACE.FILENAME", tmp_.file("mine.trc").c_str(), 1);
    // Here the caller names the variables. The last one is not set, which does not keep the
    // instance from starting.
    TrcInitFromEnvVars(nullptr, "mine", "KS.MYCOMP.TRACE.FILENAME", "KS.NOT.SET");
    EXPECT_TRUE(TrcIsInitialized());
    TrcFatal(nullptr, "a", 1, "x");
    EXPECT_EQ(Lines(tmp_.file("mine.trc")).size(), 1u);
}

// Runs once with the file opened for each line and once with it kept open. Eight threads write 400
// lines each, so 3200 lines must arrive, each of them whole.
TEST_F(Trace, ManyThreadsWriteWholeLines) {
    for (unsigned options : {0u, TRC_OPT_KEEPOPEN}) {
        fs::remove(file_);
        Init(options, true);
        constexpr int kThreads = 8, kLines = 400;
        std::vector<std::thread> threads;
        std::vector<std::string> ids(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &ids] {
                // Each thread writes only its own element and the vector was sized before the
                // threads started, so no lock is needed.
                ids[static_cast<size_t>(t)] = Thread();
                // Every thread has its own line length and letter: thread 3 adds 150 times 'd',
                // thread 0 nothing. Pieces of two lines mixed together would break the pattern or
                // the length check.
                std::string pad(static_cast<size_t>(t) * 50, 'a' + static_cast<char>(t));
                for (int i = 0; i < kLines; ++i) TrcFatal(nullptr, "mt", t, "thread %d line %d %s", t, i, pad.c_str());
            });
        for (auto &th : threads) th.join();
        TrcTerminate(nullptr);
        auto lines = Lines(file_);
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
        std::map<int, int> next;
        const std::regex line(kStamp + R"(FATAL mt +(\d) (T[0-9A-F]{4,8}) thread (\d) line (\d+) ([a-h]*))");
        for (const auto &l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            int t = std::stoi(m[3]);
            EXPECT_EQ(std::stoi(m[1]), t);
            EXPECT_EQ(m[2], ids[static_cast<size_t>(t)]);
            // A new map entry starts at 0, so each thread's numbers have to run from 0 without a
            // gap or a repeat.
            EXPECT_EQ(std::stoi(m[4]), next[t]++);  // each thread's lines in order, none lost
            EXPECT_EQ(m[5].length(), static_cast<size_t>(t) * 50);
        }
    }
}

// Threads write, enter, leave and report while the default instance is ended and started 200
// times. Writers may lose lines in these periods, but must not touch a buffer, file or line stack
// that is being released.
TEST_F(Trace, WritersAcrossTerminateAndInit) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&stop] {
            while (!stop) {
                TrcFatal(nullptr, "race", 1, "line");
                TrcEntry(nullptr, "race", 2, ">e");
                TrcExit(nullptr, "race", 3, "<e");
                KsReportRc("race", 4, KSERR_BUSY);
            }
        });
    for (int i = 0; i < 200; ++i) {
        // The options alternate so that the line stack and the open file are both released while
        // writers are active.
        Init(i % 2 ? TRC_OPT_LINESTACK : TRC_OPT_KEEPOPEN);
        TrcTerminate(nullptr);
    }
    // A last period long enough for the writers to write lines: every line of it is whole.
    Init();
    size_t written = 0;
    // Waits for 200 lines, but at most about 10 seconds (2000 times 5 ms), so a writer that got
    // stuck fails the test instead of hanging it here.
    for (int i = 0; i < 2000 && written < 200; ++i) {
        usleep(5000);
        const std::string text = Slurp(file_);
        written = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The writers have to be finished before the last terminate, so that the file no longer
    // changes while it is checked.
    stop = true;
    for (auto &th : writers) th.join();
    TrcTerminate(nullptr);
    const std::string text = Slurp(file_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = Lines(file_);
    EXPECT_GE(lines.size(), 200u);
    const std::regex whole(R"(FATAL race +[14] T[0-9A-F]{4,8} +(line|rc=\(0xa,10,KSERR_BUSY +object is busy\)))");
    size_t good = 0;
    for (const auto &l : lines) good += std::regex_match(l, whole);
    EXPECT_EQ(good, lines.size());
}

// The option only keeps initialisation from touching the file. Lines are still written, and they
// go to the end of what is there.
TEST_F(Trace, NoFileOption) {
    rixtest::WriteFile(file_, "old\n", 4);
    Init(TRC_OPT_NOFILE);
    EXPECT_EQ(Slurp(file_), "old\n");  // neither started anew nor removed
    TrcFatal(nullptr, "n", 1, "appended");
    EXPECT_EQ(Lines(file_).size(), 2u);
    TrcTerminate(nullptr);
    // Keep-open from the environment still opens the file, during initialisation as well.
    setenv("KSTRACEKEEPOPEN", "TRUE", 1);
    const std::string other = tmp_.file("nofile.trc");
    ASSERT_EQ(TrcInitExtended("n", nullptr, TRC_OPT_NOFILE, other.c_str()), KS_OK);
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(Trace, TraceFileLinkIsNotFollowed) {
    const std::string victim = tmp_.file("victim");
    rixtest::WriteFile(victim, "precious\n", 9);
    fs::create_symlink(victim, file_);
    fs::create_directory(tmp_.file("cwd"));
    const fs::path saved = fs::current_path();
    // The line is expected in the current directory once the link is refused, so that is moved
    // into the temporary directory for the time being.
    fs::current_path(tmp_.file("cwd"));
    Init();
    TrcFatal(nullptr, "l", 1, "line");
    TrcTerminate(nullptr);
    // The current directory belongs to the whole process, so it is restored before the checks.
    fs::current_path(saved);
    EXPECT_EQ(Slurp(victim), "precious\n");
    // The directory was not taken: the line went to the current directory.
    EXPECT_EQ(Lines(tmp_.file("cwd/t.trc")).size(), 1u);
}

TEST_F(Trace, TraceFileThatIsNoRegularFileIsRefused) {
    // A pipe planted under the trace file's name, without and with a reader: the open neither waits for
    // a reader nor do lines go into the pipe (a reader that goes away would end the process).
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    fs::create_directory(tmp_.file("cwd"));
    for (bool reader : {false, true}) {
        fs::remove(tmp_.file("cwd/t.trc"));
        // O_NONBLOCK lets the reader open the pipe without waiting for a writer.
        int fd = reader ? open(file_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // The child keeps the change of directory and the trace state away from this process, and
        // an open that waits on the pipe shows as -1 after 5 seconds. Failed test assertions in
        // the child would not reach the parent, so the steps report through different exit codes.
        int status = InChild(
            [this] {
                if (chdir(tmp_.file("cwd").c_str()) != 0) return 2;
                if (TrcInitExtended("f", nullptr, 0, file_.c_str()) != KS_OK) return 3;
                TrcFatal(nullptr, "f", 1, "line");
                // Argument 0 switches keep-open on, so the refusal is tested on this way of
                // opening too.
                TrcSetKeepOpen(nullptr, 0);
                TrcFatal(nullptr, "f", 2, "kept open");
                return 0;
            },
            5);
        EXPECT_EQ(status, 0) << "reader " << reader;
        EXPECT_EQ(Lines(tmp_.file("cwd/t.trc")).size(), 2u) << "reader " << reader;
        if (fd >= 0) {
            char c;
            // Without a writer read returns 0, and with one that sent nothing -1; a positive
            // result would mean that a line reached the pipe.
            EXPECT_LE(read(fd, &c, 1), 0);  // nothing went into the pipe
            close(fd);
        }
    }
}

// The descriptors are counted before and after one round of keep-open, start and end. A file left
// open by the ended instance would make the second number larger by one.
TEST_F(Trace, KeepOpenOnAnEndedInstanceLeavesNoFileOpen) {
    Init();
    TrcTerminate(nullptr);
    const size_t before = OpenDescriptors();
    TrcSetKeepOpen(nullptr, 0);  // the ended instance still names its file, which is opened
    Init();                      // the reset to the template closes it
    TrcTerminate(nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Trace, ModuleEndWaitsForALineBeingWritten) {
    // The process ends while another thread is in the middle of a line on the default instance: the
    // instance's buffer and file are released only after that line is complete.
    for (unsigned options : {0u, TRC_OPT_KEEPOPEN | TRC_OPT_LINESTACK}) {
        fs::remove(file_);
        int status = InChild([this, options] {
            if (TrcInitExtended("x", nullptr, options, file_.c_str()) != KS_OK) return 2;
            // Static, because a lambda that becomes a plain function pointer cannot capture. The
            // flag is set only in the child, so the next child starts with false again.
            static std::atomic<bool> inside{false};
            TrcSetPrefixFormatter([](char *out, size_t room, const char *label, const char *source, int line,
                                     int reserved, int thread) -> int {
                inside = true;
                // Holds the line in the middle for 300 ms, long enough for the main thread to see
                // the flag and begin the end of the process.
                usleep(300000);
                return TrcDefaultPrefix(out, room, label, source, line, reserved, thread);
            });
            std::thread([] {
                TrcFatal(nullptr, "x", 1, "written during the end");
                // The thread never returns, so it is detached; joining it would block for ever.
                for (;;) pause();
            }).detach();
            while (!inside) usleep(1000);
            // exit, unlike _exit, runs the destructors of static objects, and these are what must
            // wait for the line. A deadlock there gives the status -1, a crash 128 plus the
            // signal.
            std::exit(0);
        });
        EXPECT_EQ(status, 0) << options;
        auto lines = Lines(file_);
        ASSERT_EQ(lines.size(), 1u) << options;
        EXPECT_NE(lines[0].find("written during the end"), std::string::npos);
    }
}
