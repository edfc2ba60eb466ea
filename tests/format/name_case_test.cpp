// Names matched as Windows matches them: the upper-casing table.
#include "format/name_case.h"

#include <gtest/gtest.h>

namespace qpatch {
namespace {

// Pins the upper-casing that file names are compared under, first one UTF-16 unit at a time
// through UpcaseUnit, then over whole names through NameKey, which takes UTF-8 or UTF-16 text. The
// mapping is one unit to one unit, so a letter whose capital needs two units comes back unchanged,
// and so does half of a surrogate pair.
TEST(NameCase, UnitsUpperCasedOneByOne) {
  struct Case {
    const char* name;
    char16_t unit, upper;
  };
  const Case cases[] = {
      {"ASCII letter", u'a', u'A'},
      {"ASCII capital", u'Q', u'Q'},
      {"ASCII punctuation", u'_', u'_'},
      {"Latin-1", u'é', u'É'},
      {"y with diaeresis leaves Latin-1", u'ÿ', u'Ÿ'},
      {"sharp s has no one-unit capital", u'ß', u'ß'},
      {"Latin Extended pair", u'ā', u'Ā'},
      {"dotless i stays apart from I", u'ı', u'ı'},
      {"long s stays apart from S", u'ſ', u'ſ'},
      {"Greek", u'ω', u'Ω'},
      {"Greek final sigma", u'ς', u'Σ'},
      {"Cyrillic", u'я', u'Я'},
      {"Cyrillic pair", u'ѡ', u'Ѡ'},
      {"fullwidth", u'ａ', u'Ａ'},
      {"CJK", u'地', u'地'},
      {"high surrogate", u'\xD83D', u'\xD83D'},
      {"last unit", u'\xFFFF', u'\xFFFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpcaseUnit(c.unit), c.upper) << c.name;
  }
}

TEST(NameCase, KeysOfNames) {
  EXPECT_EQ(NameKey(std::string_view("Data/a.pak")), "DATA/A.PAK");
  EXPECT_EQ(NameKey(std::string_view("数据/Ärger.dat")), "数据/ÄRGER.DAT");
  // The six units stay six: ß is kept where full upper-casing would write SS and lengthen the key.
  EXPECT_EQ(NameKey(std::u16string_view(u"straße")), u"STRAßE");
  EXPECT_EQ(NameKey(std::string_view("bad\xff")), "bad\xff");  // not UTF-8: as it is
}

}  // namespace
}  // namespace qpatch
