// The example host's command line as users of tiffinfo, djpeg and convert expect it, its rule
// of never losing a file, and its progress bar on a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace {

namespace fs = std::filesystem;
using rixtest::HaveTool;
using rixtest::ReadFile;
using rixtest::TempDir;

// Both folders come from macros the build supplies, which the string literals here are joined to.
// They have to be absolute: Host changes into a temporary folder before it starts the program, so
// a relative path would be looked up from there.
const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";
const std::string kSamples = std::string(RIX_SOURCE_DIR) + "/samples";
const std::string kJpeg = kSamples + "/rose.jpg";
const std::string kPng = kSamples + "/rose-rgb.png";

// Quotes one word for the shell, so that spaces and special characters in a path reach the program
// unchanged. The text must hold no single quote itself, because that would end the quoting early.
std::string Q(const std::string &s) { return "'" + s + "'"; }

// The status starts at -1, which is no exit status, so a Said that was never filled in cannot pass
// for success.
struct Said {
    int status = -1;
    std::string out, err;
};

// Runs rixconv in dir (its trace files kept there) with standard output and error apart; wrapper
// goes in front of the program ("timeout 20").
Said Host(const TempDir &dir, const std::string &args, const std::string &wrapper = "") {
    // The two capture files lie in dir itself and are removed before returning; otherwise Names
    // would list them and the tests that compare a folder's contents would fail.
    std::string out = dir.file(".stdout"), err = dir.file(".stderr");
    Said said;
    // The shell splits args into words, which is why callers put Q around paths but not around
    // whole argument lists. KSTRACEPATH stands before the wrapper, so it enters the wrapper's
    // environment and rixconv inherits it from there; an empty wrapper leaves only spaces.
    said.status = rixtest::Run("{ cd " + Q(dir.path().string()) + " && KSTRACEPATH=" + Q(dir.path().string()) +
                               " " + wrapper + " " + Q(kHost) + " " + args + " >" + Q(out) + " 2>" + Q(err) + "; }");
    std::vector<unsigned char> o = ReadFile(out), e = ReadFile(err);
    said.out.assign(o.begin(), o.end());
    said.err.assign(e.begin(), e.end());
    fs::remove(out);
    fs::remove(err);
    return said;
}

// The names in a folder (the host's trace files left out).
std::vector<std::string> Names(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // The length test has to come first: for a name such as "a", size() - 4 wraps round to a
        // huge number and substr would throw. A four-letter name such as "real" passes on to the
        // comparison and is kept.
        if (n.size() < 4 || n.substr(n.size() - 4) != ".trc") names.push_back(n);
    }
    // A directory iterator gives names in no fixed order, so they are sorted to let tests compare
    // them with a list written in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- Command line ------------------------------------------------------------------------------

TEST(RixconvCommandLine, HelpAndVersionOnStandardOutput) {
    TempDir dir;
    // The last entry is two adjacent literals that the compiler joins into "--help nothing.jpg".
    // That file does not exist in dir, so status 0 shows that help wins before any file is opened.
    for (const char *args : {"-h", "--help", "--help " /* file names are not looked at */ "nothing.jpg"}) {
        SCOPED_TRACE(args);
        Said s = Host(dir, args);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.err, "");
        for (const char *part : {"Usage: rixconv [OPTION]... FILE...", "-o, --output=OUT", "-p, --page=N", "--all-pages",
                                 "-c, --compression=NAME", "-q, --quality=N", "--progressive", "--version",
                                 "RIX_MODULE_PATH", "KSTRACE", "Exit status"})
            EXPECT_TRUE(Contains(s.out, part)) << part << "\n" << s.out;
    }
    Said v = Host(dir, "--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The rest of the version number is left open.
    EXPECT_EQ(v.out.rfind("rixconv (rix) 1.", 0), 0u) << v.out;
}

// Status 2 means that the command line itself cannot be followed. The later tests expect 1 where
// the line is well formed but a file, or a page in it, fails.
TEST(RixconvCommandLine, WrongLinesAreNamedOnStandardErrorWithStatus2) {
    TempDir dir;
    const std::string in = Q(kJpeg);
    struct Case { std::string args; const char *says; };
    // Each says is only a part of the message, so the full wording is checked once for an option
    // and later cases look for the rejected value alone. "-q -5" shows that -5 is taken as the
    // value of -q and not as another option. 99999999999 does not fit in 32 bits: cut down to them
    // it would become 1215752191 and look like a proper page number, so it must be refused while
    // parsing.
    for (const Case &c : {
             Case{"", "no file given"},
             Case{"--bogus " + in, "unknown option --bogus"},
             Case{in + " -x", "unknown option -x"},
             Case{"--output=x.png --frobnicate=3 " + in, "unknown option --frobnicate=3"},
             Case{in + " -q", "option -q needs a value"},
             Case{in + " -o", "option -o needs a value"},
             Case{"-o out.png", "no input file to convert"},
             Case{"-o out.png " + in + " " + in, "converting takes exactly one input file"},
             Case{"-o out.png -o b.png " + in, "only one -o OUT may be given (b.png is the second)"},
             Case{"-q 0 -o out.jpg " + in, "-q takes a JPEG quality from 1 to 100, not '0'"},
             Case{"-q 101 -o out.jpg " + in, "not '101'"},
             Case{"-q 9x -o out.jpg " + in, "not '9x'"},
             Case{"-q -5 -o out.jpg " + in, "not '-5'"},
             Case{"-p 0 " + in, "-p takes a page number from 1, not '0'"},
             Case{"-p two " + in, "not 'two'"},
             Case{"-p 99999999999 " + in, "not '99999999999'"},
             Case{"-c zip -o out.tif " + in, "-c takes none, lzw, packbits, g3, g4, jpeg or deflate, not 'zip'"},
             Case{"-c lzw -o out.png " + in, "-c chooses the compression of TIFF output, and out.png is not TIFF"},
             Case{"-q 90 -o out.png " + in, "-q sets the JPEG quality"},
             Case{"-q 90 -c lzw -o out.tif " + in, "-q sets the JPEG quality"},
             Case{"--progressive -o out.tif " + in, "--progressive is for JPEG output"},
             Case{"-p 1 --all-pages -o out.png " + in, "-p and --all-pages exclude each other"},
             Case{"--all-pages " + in, "--all-pages is for converting: give -o OUT"},
             Case{"-c g4 " + in, "-c is for converting"},
             Case{"-q 80 " + in, "-q is for converting"},
         }) {
        SCOPED_TRACE(c.args);
        Said s = Host(dir, c.args);
        EXPECT_EQ(s.status, 2);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err.rfind("rixconv: ", 0), 0u) << s.err;
        EXPECT_TRUE(Contains(s.err, c.says)) << s.err;
        EXPECT_TRUE(Contains(s.err, "usage: rixconv")) << s.err;
        // The line must be refused before any output is begun, so that even the cases with a valid
        // -o leave the folder empty.
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    }
}

TEST(RixconvCommandLine, OptionsStandAnywhere) {
    if (!HaveTool("pngcheck") || !HaveTool("djpeg")) GTEST_SKIP() << "pngcheck or djpeg missing";
    TempDir dir;
    // A name that starts with a dash would be read as an option. It gets through only behind "--",
    // which one of the lines below uses.
    fs::copy_file(kJpeg, dir.file("-dash.jpg"));
    // These are the spellings of one and the same conversion: value apart, value attached, long
    // form with a space and with "=", and options before or after the file. The last line gives -p
    // twice with the same page, which is accepted, whereas a second -o is an error.
    for (const std::string &args : std::vector<std::string>{Q(kJpeg) + " -o a.png", "-o a.png " + Q(kJpeg), "-oa.png " + Q(kJpeg),
                                    "--output a.png " + Q(kJpeg), Q(kJpeg) + " --output=a.png",
                                    std::string("-o a.png -- -dash.jpg"), "-p 1 -o a.png " + Q(kJpeg) + " -p 1"}) {
        SCOPED_TRACE(args);
        Said s = Host(dir, args);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_TRUE(Contains(s.out, "-> a.png: 70 x 46")) << s.out;
        EXPECT_EQ(rixtest::Run("pngcheck -q " + Q(dir.file("a.png"))), 0);
        // Without this, a spelling that wrote nothing could pass pngcheck on the file left by the
        // round before.
        fs::remove(dir.file("a.png"));
    }
    Said s = Host(dir, Q(kJpeg) + " -p 1");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(Contains(s.out, "  page 1\n")) << s.out;
}

// ---- Describing --------------------------------------------------------------------------------

TEST(RixconvDescribe, EveryCompressionFlagWithItsName) {
    TempDir dir;
    // One run describes all four files, and each line is looked for anywhere in the joined output.
    // The test therefore proves that every flag is shown with its name, but not which file or page
    // it belongs to.
    Said s = Host(dir, Q(kSamples + "/multipage-be.tif") + " " + Q(kSamples + "/rose-le.tif") + " " + Q(kJpeg) +
                           " " + Q(kPng));
    ASSERT_EQ(s.status, 0) << s.err;
    for (const char *line : {"compression        0x8 Lempel-Ziv & Welch (lzw)\n",
                             "compression        0x20000 Deflate (deflate)\n",
                             "compression        0x80 FAX Group 4 (g4)\n",
                             "compression        0x10 Packbits (packbits)\n",
                             "compression        0x4000 JPEG (jpeg)\n",
                             "compression        0x0 (none given)\n"})
        EXPECT_TRUE(Contains(s.out, line)) << line << s.out;
}

TEST(RixconvDescribe, OnePageWithP) {
    TempDir dir;
    const std::string tif = Q(kSamples + "/multipage-be.tif");
    Said s = Host(dir, "-p 2 " + tif);
    ASSERT_EQ(s.status, 0) << s.err;
    // The expected text runs across line ends, so page 2 must follow the file's heading directly,
    // with no other page in between.
    EXPECT_TRUE(Contains(s.out, "(TIFF module), 3 pages\n  page 2\n    width              48\n")) << s.out;
    EXPECT_FALSE(Contains(s.out, "page 1")) << s.out;
    EXPECT_FALSE(Contains(s.out, "page 3")) << s.out;
    // Page 4 is the first one past the end of this three-page file. Only opening the file can show
    // that, hence status 1 and not 2.
    s = Host(dir, tif + " -p 4");
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(Contains(s.err, "there is no page 4 (the file has 3 pages)")) << s.err;
}

// Failures go to standard error, the module's status by name and meaning, never a bare code.
TEST(RixconvDescribe, FailuresOnStandardErrorInWords) {
    TempDir dir;
    rixtest::WriteFile(dir.file("notes.txt"), "just some text\n", 15);
    // The case below expects a message that names the JPEG module, so these bytes must be good
    // enough for that module to claim the file and bad enough for its open to fail. That tells
    // this case apart from notes.txt, which no module claims.
    const unsigned char badJpeg[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    rixtest::WriteFile(dir.file("bad.jpg"), badJpeg, sizeof badJpeg);
    struct Case { std::string args; const char *says; };
    for (const Case &c : {
             Case{"notes.txt", "rixconv: notes.txt: not recognised by any loaded module\n"},
             Case{"bad.jpg", "rixconv: bad.jpg: cannot open it (JPEG module): RIXERR_"},
             Case{"missing.png", "rixconv: missing.png: No such file or directory\n"},
             Case{"-p 2 " + Q(kJpeg), "there is no page 2 (the file has 1 page)\n"},
             Case{".", "rixconv: .: not a regular file\n"},
         }) {
        SCOPED_TRACE(c.args);
        Said s = Host(dir, c.args);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.out, "");
        EXPECT_TRUE(Contains(s.err, c.says)) << s.err;
        EXPECT_FALSE(Contains(s.err, "(status 0x")) << s.err;
    }
    // The status of a failed open: its name, its code and its meaning.
    Said s = Host(dir, "bad.jpg");
    EXPECT_TRUE(Contains(s.err, "RIXERR_DECODE (0x1013): the JPEG or PNG library could not decode the file")) << s.err;
    // A good file among bad ones is still described, and the status says one failed.
    s = Host(dir, "notes.txt " + Q(kJpeg));
    // The bad file stands first on purpose: the host must carry on after it, and the later success
    // must not reset the status to 0.
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(Contains(s.out, "(JPEG module), 1 page")) << s.out;
}

// ---- Converting --------------------------------------------------------------------------------

std::vector<unsigned char> DjpegPixels(const std::string &jpeg) {
    // Gives the MD5 sum of the decoded image, not the pixels themselves. md5sum reads from the
    // pipe and so prints no file name, which lets the results for two differently named files
    // compare equal.
    std::string out;
    EXPECT_EQ(rixtest::Run("djpeg -dct fast " + Q(jpeg) + " | md5sum", &out), 0);
    return std::vector<unsigned char>(out.begin(), out.end());
}

// -q and --progressive reach the JPEG writer: the file decodes as cjpeg's at the same settings
// (from ImageMagick's reading of the PNG) and has the frame type asked for.
TEST(RixconvConvert, QualityAndProgressiveAsCjpegCodesThem) {
    if (!HaveTool("cjpeg") || !HaveTool("djpeg") || !HaveTool("convert")) GTEST_SKIP() << "peers missing";
    TempDir dir;
    ASSERT_EQ(rixtest::Run("convert " + Q(kPng) + " " + Q(dir.file("in.ppm"))), 0);
    struct Case { const char *args, *cjpeg, *frame; };
    // 0xc0 is the marker of a baseline frame and 0xc2 that of a progressive one. The case with
    // --progressive alone is compared with cjpeg at quality 75, so it also fixes 75 as the host's
    // quality when -q is not given.
    for (const Case &c : {Case{"-q 90", "-quality 90", "Start Of Frame 0xc0"},
                          Case{"--quality=20", "-quality 20", "Start Of Frame 0xc0"},
                          Case{"--progressive", "-quality 75 -progressive", "Start Of Frame 0xc2"},
                          Case{"-q 50 --progressive", "-quality 50 -progressive", "Start Of Frame 0xc2"}}) {
        SCOPED_TRACE(c.args);
        Said s = Host(dir, std::string(c.args) + " -o out.jpg " + Q(kPng));
        ASSERT_EQ(s.status, 0) << s.err;
        std::string header;
        // The order of the redirections matters: standard error, where djpeg writes its header
        // trace, first goes to the captured output, and only then is standard output, the image,
        // thrown away. The other way round both would be lost.
        rixtest::Run("{ djpeg -verbose " + Q(dir.file("out.jpg")) + " 2>&1 >/dev/null; }", &header);
        EXPECT_TRUE(Contains(header, c.frame)) << header;
        // The comparison is exact, so cjpeg must use the same DCT method as the host's writer; the
        // methods round differently, and a different one could change pixels even at equal
        // quality.
        ASSERT_EQ(rixtest::Run(std::string("cjpeg -dct fast ") + c.cjpeg + " -outfile " + Q(dir.file("peer.jpg")) +
                               " " + Q(dir.file("in.ppm"))),
                  0);
        EXPECT_EQ(DjpegPixels(dir.file("out.jpg")), DjpegPixels(dir.file("peer.jpg")));
    }
}

TEST(RixconvConvert, PagesOfASinglePageInput) {
    TempDir dir;
    // --all-pages of a one-page file writes OUT itself, not a numbered file.
    Said s = Host(dir, "--all-pages -o all.png " + Q(kJpeg));
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"all.png"});
    s = Host(dir, "-p 2 -o two.png " + Q(kJpeg));
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(Contains(s.err, "there is no page 2 (the file has 1 page)")) << s.err;
    // all.png from the first run is still in the folder, so only the absence of two.png is checked
    // here, not an empty folder.
    EXPECT_FALSE(fs::exists(dir.file("two.png")));
}

// Reading and writing TIFF pages: converted once the module serves them; until then the
// module's refusal is reported in words and nothing is written.
TEST(RixconvConvert, TiffRefusalsInWords) {
    TempDir dir;
    Said s = Host(dir, "-o out.png " + Q(kSamples + "/rose-le.tif"));
    // A conversion that succeeds skips the whole block, so the test passes both with a module that
    // serves pages and with one that refuses them. Only the refusal has its wording checked.
    if (s.status != 0) {
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(Contains(s.err, "rixconv: " + kSamples + "/rose-le.tif: reading TIFF pages is not available in "
                                    "this build of librixtif.so: KSERR_NOT_IMPLEMENTED (0x16): function not yet "
                                    "implemented for OS\n"))
            << s.err;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    }
    s = Host(dir, "-o out.tif " + Q(kPng));
    if (s.status != 0) {
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(Contains(s.err, "rixconv: out.tif: writing TIFF pages is not available in this build of "
                                    "librixtif.so"))
            << s.err;
        EXPECT_TRUE(Contains(s.err, "RIXERR_ATTR_NOT_SUPPORTED (0x1002)") ||
                    Contains(s.err, "KSERR_NOT_IMPLEMENTED (0x16)"))
            << s.err;
        EXPECT_FALSE(fs::exists(dir.file("out.tif")));
    }
}

// ---- Never losing a file -----------------------------------------------------------------------

std::string Text(const std::string &path) {
    std::vector<unsigned char> b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// Inputs that fail before and after the output's new file was begun.
std::vector<std::string> FailingConversions(const TempDir &dir, const std::string &out) {
    // The input files are written into dir here, so a test that compares folder listings has to
    // call this before it takes the first one. Half of the PNG keeps the start of the file, by
    // which it is recognised, but the image data ends too soon. The other cases are a file no
    // module knows, a file that does not exist and a page past the end of a one-page JPEG.
    std::vector<unsigned char> png = ReadFile(kPng);
    rixtest::WriteFile(dir.file("cut.png"), png.data(), png.size() / 2);
    rixtest::WriteFile(dir.file("notes.txt"), "just some text\n", 15);
    // out must contain a dot: without one rfind gives npos and substr throws. "link.tif" gives
    // ".tif" and so gets the additional Group 4 case.
    std::string ext = out.substr(out.rfind('.'));
    std::vector<std::string> cases = {"-o " + out + " cut.png", "-o " + out + " notes.txt",
                                      "-o " + out + " missing.jpg", "-p 3 -o " + out + " " + Q(kJpeg)};
    // A 24-bit page is never written with Group 4: the TIFF module refuses it after the new file
    // got its header.
    if (ext == ".tif") cases.push_back("-c g4 -o " + out + " " + Q(kJpeg));
    return cases;
}

TEST(RixconvNeverLosesAFile, AFailureLeavesOutAsItWas) {
    for (const char *name : {"out.png", "out.jpg", "out.tif"}) {
        TempDir dir;
        for (const std::string &args : FailingConversions(dir, name)) {
            SCOPED_TRACE(args);
            // The old output is written afresh in each round, so a round does not depend on what
            // the one before it left.
            rixtest::WriteFile(dir.file(name), "precious\n", 9);
            // 0640 differs from the 0644 a new file gets under the common umask of 022, so an
            // output that had been replaced by a new file would show in its mode as well as in its
            // text.
            chmod(dir.file(name).c_str(), 0640);
            std::vector<std::string> before = Names(dir.path());
            Said s = Host(dir, args);
            EXPECT_EQ(s.status, 1) << s.err;
            EXPECT_EQ(Text(dir.file(name)), "precious\n");
            struct stat st;
            ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
            // The mask drops the file type bits that st_mode also carries and keeps the
            // permissions together with the set-id and sticky bits.
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(Names(dir.path()), before);  // no new file left behind
        }
    }
}

TEST(RixconvNeverLosesAFile, AFailureThroughALinkLeavesLinkAndTargetAsTheyWere) {
    TempDir dir;
    fs::create_directory(dir.file("real"));
    for (const std::string &args : FailingConversions(dir, "link.tif")) {
        SCOPED_TRACE(args);
        rixtest::WriteFile(dir.file("real/target.tif"), "precious\n", 9);
        // Removes the link itself and not its target. In the first round there is no link yet,
        // which fs::remove accepts without an error. It has to go before the next line, since
        // creating a link over an existing name fails.
        fs::remove(dir.file("link.tif"));
        // The target is relative and is resolved from the folder of the link. read_symlink gives
        // back this same text, so the check below also notices a link that was rewritten with an
        // absolute path.
        fs::create_symlink("real/target.tif", dir.file("link.tif"));
        Said s = Host(dir, args);
        EXPECT_EQ(s.status, 1) << s.err;
        EXPECT_TRUE(fs::is_symlink(dir.file("link.tif")));
        EXPECT_EQ(fs::read_symlink(dir.file("link.tif")), "real/target.tif");
        EXPECT_EQ(Text(dir.file("real/target.tif")), "precious\n");
        // A new file that was begun beside the target and not cleaned up would show in this
        // listing.
        EXPECT_EQ(Names(dir.file("real")), std::vector<std::string>{"target.tif"});
    }
}

TEST(RixconvNeverLosesAFile, SuccessReplacesOutKeepingItsModeAndLinks) {
    if (!HaveTool("pngcheck")) GTEST_SKIP() << "pngcheck missing";
    TempDir dir;
    fs::create_directory(dir.file("real"));
    rixtest::WriteFile(dir.file("out.png"), "old\n", 4);
    chmod(dir.file("out.png").c_str(), 0600);
    rixtest::WriteFile(dir.file("real/target.png"), "old\n", 4);
    fs::create_symlink("real/target.png", dir.file("link.png"));
    // The target of this link does not exist yet. Converting to the link must create real/new.png
    // and must not put a regular file in the link's place.
    fs::create_symlink("real/new.png", dir.file("dangling.png"));
    for (const char *name : {"out.png", "link.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        Said s = Host(dir, std::string("-o ") + name + " " + Q(kJpeg));
        ASSERT_EQ(s.status, 0) << s.err;
        // pngcheck follows links, so for the two links this checks the file they point to.
        EXPECT_EQ(rixtest::Run("pngcheck -q " + Q(dir.file(name))), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(dir.file("link.png")));
    EXPECT_TRUE(fs::is_symlink(dir.file("dangling.png")));
    // The listing of the outer folder shows that no extra file stays behind, and the next one that
    // the dangling link's target was created where it points.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dangling.png", "link.png", "out.png", "real"}));
    EXPECT_EQ(Names(dir.file("real")), (std::vector<std::string>{"new.png", "target.png"}));
}

TEST(RixconvNeverLosesAFile, ThingsThatAreNoRegularFileAreRefusedAtOnce) {
    TempDir dir;
    // Opening a FIFO waits until its other end is opened too, for reading as well as for writing.
    // The host therefore has to look at the file type before it opens an input or an output.
    ASSERT_EQ(mkfifo(dir.file("fifo.jpg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0644), 0);
    fs::create_directory(dir.file("folder.png"));
    // The link itself is harmless to a check that does not follow links; the host must judge what
    // it leads to.
    fs::create_symlink("fifo.png", dir.file("to-fifo.png"));
    struct Case { std::string args; const char *says; };
    for (const Case &c : {
             Case{"fifo.jpg", "rixconv: fifo.jpg: not a regular file\n"},
             Case{"-o out.png fifo.jpg", "rixconv: fifo.jpg: not a regular file\n"},
             Case{"-o fifo.png " + Q(kJpeg), "rixconv: fifo.png: exists and is not a regular file"},
             Case{"-o to-fifo.png " + Q(kJpeg), "rixconv: to-fifo.png: exists and is not a regular file"},
             Case{"-o folder.png " + Q(kJpeg), "rixconv: folder.png: exists and is not a regular file"},
         }) {
        SCOPED_TRACE(c.args);
        // A FIFO without a writer must not make the host wait: timeout ends it with 124 otherwise.
        Said s = Host(dir, c.args, "timeout 20");
        EXPECT_EQ(s.status, 1) << s.err;
        EXPECT_TRUE(Contains(s.err, c.says)) << s.err;
    }
    // A refused output must stay what it was. A host that wrote a new file and renamed it over the
    // name would have turned the FIFO or the link into a regular file.
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo.png")));
    EXPECT_TRUE(fs::is_symlink(dir.file("to-fifo.png")));
    EXPECT_TRUE(fs::is_directory(dir.file("folder.png")));
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"fifo.jpg", "fifo.png", "folder.png", "to-fifo.png"}));
}

// ---- Progress ----------------------------------------------------------------------------------

// Runs rixconv with standard error on a terminal (standard output to /dev/null); answers the
// exit status and what the terminal showed.
// modulePath, when not empty, becomes RIX_MODULE_PATH.
int HostOnATerminal(const TempDir &dir, const std::vector<std::string> &args, std::string *shown,
                    const std::string &modulePath = "") {
    int master = -1, slave = -1;
    // rixconv gets the slave end as its standard error, which is a real terminal to it, and the
    // test reads from the master end what was written there. A failure here gives -1, the same
    // answer as for a program ended by a signal.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    pid_t pid = fork();
    // The folder and the environment are changed in the child only, so the test process keeps its
    // own. The child leaves through _exit, which does not flush the output buffers copied from the
    // parent or run its exit handlers.
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(slave, 2);
        close(master);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        setenv("KSTRACEPATH", dir.path().c_str(), 1);
        if (!modulePath.empty()) setenv("RIX_MODULE_PATH", modulePath.c_str(), 1);
        // No shell takes part here, so arguments are passed as they are and must not be wrapped in
        // Q. The pointers refer to strings that live until execv replaces the process, and the
        // list has to end with a null pointer.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(kHost.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kHost.c_str(), argv.data());
        _exit(127);
    }
    // The parent must give up its copy of the slave end: as long as one is open, the read below
    // would go on waiting after the program has ended.
    close(slave);
    char buf[4096];
    // The terminal is read to its end before waitpid is called. In the other order a program that
    // filled the terminal's buffer would block in its write while the parent waited for it to
    // exit.
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) shown->append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has gone
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The JPEG writer reports its rows through the handle's progress record: on a terminal the bar
// runs to 100%; the PNG reader reports none, so no bar is shown for it. Without a terminal
// standard error stays empty.
TEST(RixconvProgress, BarOnATerminalFedByTheJpegWriter) {
    TempDir dir;
    std::string shown;
    ASSERT_EQ(HostOnATerminal(dir, {"-o", "out.jpg", kPng}, &shown), 0) << shown;
    EXPECT_TRUE(Contains(shown, "\rwriting out.jpg [")) << shown;
    EXPECT_TRUE(Contains(shown, "] 100%")) << shown;
    // The bar is 30 characters wide, so 30 marks between the brackets mean that it is full and
    // that the figure and the drawing agree.
    EXPECT_TRUE(Contains(shown, "[" + std::string(30, '#') + "] 100%")) << shown;
    EXPECT_FALSE(Contains(shown, "reading")) << shown;
    // Host sends standard error to a file, which is no terminal, so the same conversion must now
    // show no bar.
    Said s = Host(dir, "-o plain.jpg " + Q(kPng));
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, "");
}

// Page reads report progress too (the TIFF strip codecs do; here the stand-in TIFF module of
// mock_tiff_module.c): one bar per page read and per page written, each labelled with its page.
TEST(RixconvProgress, ABarForEveryPageReadAndWritten) {
    if (!HaveTool("cc")) GTEST_SKIP() << "no C compiler";
    TempDir dir;
    std::string out;
    ASSERT_EQ(rixtest::Run("cc -std=c11 -shared -fPIC -o " + Q(dir.file("librixtif.so")) + " -I" +
                               Q(std::string(RIX_SOURCE_DIR) + "/include") + " " +
                               Q(std::string(RIX_SOURCE_DIR) + "/tests/host/mock_tiff_module.c"),
                           &out),
              0)
        << out;
    rixtest::WriteFile(dir.file("pages.mock"), "MOCKTIFF", 8);
    std::string shown;
    ASSERT_EQ(HostOnATerminal(dir, {"--all-pages", "-o", "out.tif", "pages.mock"}, &shown,
                              dir.path().string() + ":" + RIX_MODULE_DIR),
              0)
        << shown;
    for (int page = 1; page <= 4; ++page)
        for (const char *verb : {"reading pages.mock", "writing out.tif"})
            EXPECT_TRUE(Contains(shown, std::string("\r") + verb + " page " + std::to_string(page) + " [" +
                                            std::string(30, '#') + "] 100%\r\n"))
                << verb << " " << page << "\n" << shown;
}

}  // namespace
