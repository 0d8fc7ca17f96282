// The public headers of the modules declare exactly what each module exports: every name of a
// module's export list, with the type of its procedure slot or generic entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "rixjpg.h"
#include "rixpng.h"
#include "rixtif.h"
#include "rixtest.hpp"

namespace {

// The module's own entry points share the types of the handle's slots and of the generic ones.
static_assert(std::is_same_v<decltype(&TifOpen), RixOpenProc>);
// is_same compares the complete function type, so a changed parameter or return type in a header
// breaks the build. Assigning through a cast would hide that difference until a host called the
// procedure with the wrong arguments.
static_assert(std::is_same_v<decltype(&TifOpenXio), RixOpenXioProc>);
static_assert(std::is_same_v<decltype(&TifCheck), RixCheckProc>);
static_assert(std::is_same_v<decltype(&TifClose), RixCloseProc>);
static_assert(std::is_same_v<decltype(&TifRead), RixReadProc>);
static_assert(std::is_same_v<decltype(&TifWrite), RixWriteProc>);
static_assert(std::is_same_v<decltype(&TifQueryAttr), RixQueryAttrProc>);
static_assert(std::is_same_v<decltype(&TifSetAttr), RixSetAttrProc>);
static_assert(std::is_same_v<decltype(&PngOpen), RixOpenProc>);
static_assert(std::is_same_v<decltype(&PngCheck), RixCheckProc>);
static_assert(std::is_same_v<decltype(&PngClose), RixCloseProc>);
static_assert(std::is_same_v<decltype(&PngRead), RixReadProc>);
static_assert(std::is_same_v<decltype(&PngWrite), RixWriteProc>);
static_assert(std::is_same_v<decltype(&PngQueryAttr), RixQueryAttrProc>);
static_assert(std::is_same_v<decltype(&PngSetAttr), RixSetAttrProc>);
static_assert(std::is_same_v<decltype(&JpgOpen), RixOpenProc>);
static_assert(std::is_same_v<decltype(&JpgClose), RixCloseProc>);
static_assert(std::is_same_v<decltype(&JpgRead), RixReadProc>);
// This type belongs to the ReadImageExt slot of the handle.
static_assert(std::is_same_v<decltype(&JpgReadImageExt), RixImageExtProc>);
static_assert(std::is_same_v<decltype(&JpgWrite), RixWriteProc>);
static_assert(std::is_same_v<decltype(&JpgQueryAttr), RixQueryAttrProc>);
static_assert(std::is_same_v<decltype(&JpgSetAttr), RixSetAttrProc>);
// The generic entry points have to match the same types, since a host may look up either name and
// call it in the same way.
static_assert(std::is_same_v<decltype(&RixOpen), RixOpenProc>);
static_assert(std::is_same_v<decltype(&RixOpenXio), RixOpenXioProc>);
static_assert(std::is_same_v<decltype(&RixCheck), RixCheckProc>);

// The names of a version script's global part, sorted.
std::vector<std::string> MapNames(const std::string &map) {
    // A file that cannot be opened leaves the text empty. No marker is found then, and the empty
    // list fails the comparison in the test instead of passing unnoticed.
    std::ifstream f(std::string(RIX_SOURCE_DIR) + "/" + map);
    std::stringstream text;
    text << f.rdbuf();
    std::string s = text.str();
    size_t from = s.find("global:"), to = s.find("local:");
    std::vector<std::string> names;
    // This has to come before the subtraction below, which is meaningless when a marker was not
    // found.
    if (from == std::string::npos || to == std::string::npos) return names;
    std::string name;
    // 7 is the length of "global:", so the scan starts right after the colon and ends before
    // "local:".
    for (char c : s.substr(from + 7, to - from - 7)) {
        if (c == ';' || isspace(static_cast<unsigned char>(c))) {
            // A semicolon or white space ends a name, and the empty check skips the gaps between
            // them: "TifOpen; TifRead;" gives two names. A comment in this part of the map would
            // be split into names as well. The cast is needed because isspace is undefined for
            // negative char values.
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every name a header declares for a module (rixframe.h gives the generic ones), sorted.
std::vector<std::string> Declared(std::vector<std::string> own) {
    // These five are expected from every module, so the lists in the test name only what is the
    // module's own.
    for (const char *generic : {"RixCheck", "RixOpen", "RixOpenXio", "_RixCheck", "_RixOpen"}) own.push_back(generic);
    // Sorted like the result of MapNames, because the two vectors are compared element by element.
    std::sort(own.begin(), own.end());
    return own;
}

TEST(PublicHeaders, DeclareExactlyEachModulesExports) {
    // The declared names are kept by hand: a new export has to be added to the map and to this
    // list, or the comparison fails.
    struct Case { const char *map, *file; std::vector<std::string> declared; };
    for (const Case &c : {
             Case{"modules/tiff/rixtif.map", "librixtif.so",
                  Declared({"TifOpen", "TifOpenXio", "TifCheck", "TifClose", "TifRead", "TifWrite", "TifQueryAttr",
                            "TifSetAttr"})},
             Case{"modules/png/rixpng.map", "librixpng.so",
                  Declared({"PngOpen", "PngCheck", "PngClose", "PngRead", "PngWrite", "PngQueryAttr", "PngSetAttr"})},
             Case{"modules/jpeg/rixjpg.map", "librixjpg.so",
                  Declared({"JpgOpen", "JpgCheck", "JpgClose", "JpgRead", "JpgReadImageExt", "JpgWrite",
                            "JpgQueryAttr", "JpgSetAttr"})},
         }) {
        SCOPED_TRACE(c.map);
        // Equality of the whole lists catches a name missing on either side as well as a surplus
        // or doubled one.
        EXPECT_EQ(MapNames(c.map), c.declared);
        rixtest::Module module(c.file);
        // Looking up names makes no sense in a library that did not load. ASSERT leaves the whole
        // test, so the modules after this one are not examined in that run.
        ASSERT_TRUE(module.ok()) << module.error();
        // The map only says which names may be exported; the lookup in the built library shows
        // that each one is really defined.
        for (const std::string &name : c.declared) EXPECT_NE(module.get<void *>(name.c_str()), nullptr) << name;
    }
}

}  // namespace
