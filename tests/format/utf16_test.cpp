// Paths to and from UTF-8 without the exceptions of path's own conversions:
// the names a file system can hold come out as UTF-8, and one that no UTF-8
// spells (a Windows name with an unpaired surrogate) is shown with U+FFFD
// and refused where the name must come back as it was.
#include "format/utf16.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qpatch {
namespace {

namespace fs = std::filesystem;

TEST(PathUtf8, NamesComeOutAsUtf8AndUnpairedSurrogatesDoNotThrow) {
  struct Case {
    const char* name;
    fs::path path;
    std::string shown;  // PathToUtf8
    bool generic;       // whether GenericPathToUtf8 takes it
    std::string genericText;
  };
  const Case cases[] = {
      {"plain", PathFromUtf8("Bin/game.ini"), "Bin/game.ini", true, "Bin/game.ini"},
      {"Chinese", PathFromUtf8("\xE5\xAD\x98\xE6\xA1\xA3/a.sav"), "\xE5\xAD\x98\xE6\xA1\xA3/a.sav", true,
       "\xE5\xAD\x98\xE6\xA1\xA3/a.sav"},
      {"beyond the first plane", PathFromUtf8("\xF0\x9F\x98\x80.txt"), "\xF0\x9F\x98\x80.txt", true,
       "\xF0\x9F\x98\x80.txt"},
#ifdef _WIN32
      {"backslashes", fs::path(L"Bin\\Tolmir2.exe"), "Bin\\Tolmir2.exe", true, "Bin/Tolmir2.exe"},
      {"an unpaired high surrogate", fs::path(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
       "a\xEF\xBF\xBD"
       "b",
       false, ""},
      {"an unpaired low surrogate", fs::path(std::wstring(L"x/") + wchar_t(0xDC00)), "x/\xEF\xBF\xBD", false,
       ""},
#else
      {"bytes that are no UTF-8 pass as they are", fs::path("a\xFF"), "a\xFF", true, "a\xFF"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathToUtf8(c.path), c.shown);
    std::string generic = "left over";
    EXPECT_EQ(GenericPathToUtf8(c.path, generic), c.generic);
    if (c.generic) {
      EXPECT_EQ(generic, c.genericText);
    }
  }
}

TEST(PathUtf8, Utf8ComesBackAsTheSamePath) {
  for (const char* name : {"Data/Maps/m1.map", "\xE5\xAD\x98\xE6\xA1\xA3", "a b/c.d", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
  }
}

}  // namespace
}  // namespace qpatch
