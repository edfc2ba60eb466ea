/*
 * Checks how version numbers are packed into 32 bits and read back from two kinds of text: the
 * patch configuration, in bytes, and an installed version value, in wide characters. The expected
 * versions in the parser tables are themselves built with PackVersion, so its test, which compares
 * against literal numbers, carries the others: an error in packing could cancel out in them. The
 * configuration parser's rows also follow from how ReadVersionNumber treats separators and
 * stoppers. Each test stands alone, with no shared state or files, and SCOPED_TRACE names the row
 * that fails in a table.
 */
#include "installer/patch_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qpatch {
namespace {

using namespace std::string_literals;

// The ceiling at which an overlong digit run is held instead of wrapping. When packed, only its
// low bits survive: as a first part it leaves 0xFF000000.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(PackVersion, AddsPartsModulo2To32) {
  struct Case {
    const char* name;
    int32_t a, b, c, d;
    PackedVersion expected;
  };
  // The parts are added at their shifts, not masked to a byte, so neighbours affect each other.
  // With 1, -1, 0, 0 the sum is 0x01000000 - 0x00010000 = 0x00FF0000; with 256 first, 256 * 2^24
  // is exactly 2^32 and vanishes, leaving the 1.
  const Case cases[] = {
      {"plain", 1, 0, 1, 0, 0x01000100},
      {"all parts at 255", 255, 255, 255, 255, 0xFFFFFFFF},
      {"256 carries into the part above", 1, 0, 0, 256, 0x01000100},
      {"what exceeds 32 bits is lost", 256, 0, 0, 1, 0x00000001},
      {"negative part in two's complement", 0, 0, 0, -1, 0xFFFFFFFF},
      {"negative inner part borrows", 1, -1, 0, 0, 0x00FF0000},
      {"saturated part", kMax, 0, 0, 0, 0xFF000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackVersion(c.a, c.b, c.c, c.d), c.expected);
  }
}

TEST(UnpackVersion, GivesTheFourBytesMostSignificantFirst) {
  const VersionParts v = UnpackVersion(0x0A000203);
  EXPECT_EQ(v.a, 10u);
  EXPECT_EQ(v.b, 0u);
  EXPECT_EQ(v.c, 2u);
  EXPECT_EQ(v.d, 3u);
  // Unpacking doesn't give back a part above 255: 300 is 0x12C, so 1 carries into c and 0x2C,
  // which is 44, stays in d.
  const VersionParts carried = UnpackVersion(PackVersion(1, 0, 0, 300));
  EXPECT_EQ(carried.c, 1u);
  EXPECT_EQ(carried.d, 44u);
}

TEST(ReadVersionNumber, SkipsSeparatorsAndReadsTheDigitRun) {
  struct Case {
    const char* name;
    std::string text;
    int32_t expected;
    size_t consumed;
  };
  // Literals are split after an escape where the next digit would otherwise join it, as in "12\0"
  // "34". The s suffix keeps the bytes after a NUL, which a plain literal converted to std::string
  // would lose.
  const Case cases[] = {
      {"digits", "1.0.1.0", 1, 1},
      {"leading zeros", "007.", 7, 3},
      {"all six separators", " \t\n\v\r.7x", 7, 7},
      {"doubled dots", "..3", 3, 3},
      {"empty text", "", 0, 0},
      {"no digits: stops on the stopper", "  =1", 0, 2},
      {"form feed is no separator", "\f3", 0, 0},
      {"no minus sign", "-5", 0, 0},
      {"no plus sign", "+5", 0, 0},
      {"byte-order mark is no separator", "\xEF\xBB\xBF" "1", 0, 0},
      {"full-width digit is no digit", "\xEF\xBC\x91", 0, 0},
      {"largest value", "2147483647", kMax, 10},
      {"one above saturates", "2147483648", kMax, 10},
      {"huge run saturates and is consumed", "99999999999999999999.1", kMax, 20},
      {"NUL ends the run", "12\0" "34"s, 12, 2},
      {"NUL ends the separators", " \0" " 34"s, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call moves this cursor, and the distance moved is checked as well as the value: a result
    // of 0 may mean a real zero or no digits. For "  =1" the two blanks are consumed and the
    // cursor rests on the equals sign.
    const char* cursor = c.text.c_str();
    EXPECT_EQ(ReadVersionNumber(cursor), c.expected);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text.c_str()), c.consumed);
  }
}

constexpr const char* kShipped =
    "1.0.1.0 = 1.0.0.0\r\n\xE3\x80\x8ATolmir\xE4\xBA\x8C\xE3\x80\x8Bv1.0.0.0 "
    "\xE5\x8D\x87\xE7\xBA\xA7\xE5\x88\xB0 v1.0.1.0\r\n";

TEST(ParsePatchConfigFields, ReadsTargetRuleBaseAndWhereTheDescriptionBegins) {
  struct Case {
    const char* name;
    std::string text;
    PackedVersion target;
    int32_t rule;
    PackedVersion base;
    std::string description;
  };
  const std::string shipped = kShipped;
  const Case cases[] = {
      {"shipped configuration", shipped, PackVersion(1, 0, 1, 0), RULE_EXACT,
       PackVersion(1, 0, 0, 0), shipped.substr(19)},
      {"at most", "1.0.1.0 <= 1.0.0.9\r\nd", PackVersion(1, 0, 1, 0), RULE_AT_MOST,
       PackVersion(1, 0, 0, 9), "d"},
      {"no operator", "1.0.1.0 1.0.0.0\r\nd", PackVersion(1, 0, 1, 0), RULE_NONE,
       PackVersion(1, 0, 0, 0), "d"},
      {"two equals signs: the second begins the description", "1.0.1.0 == 1.0.0.0\r\nd",
       PackVersion(1, 0, 1, 0), RULE_EXACT, 0, "= 1.0.0.0\r\nd"},
      {"greater-than", "1.0.1.0 > 1.0.0.0\r\nd", PackVersion(1, 0, 1, 0), RULE_NONE, 0,
       "> 1.0.0.0\r\nd"},
      {"less-than alone", "1.0.1.0 < 1.0.0.0\r\nd", PackVersion(1, 0, 1, 0), RULE_NONE, 0,
       "< 1.0.0.0\r\nd"},
      {"less-than, blank, equals", "1.0.1.0 < = 1.0.0.0", PackVersion(1, 0, 1, 0), RULE_NONE, 0,
       "< = 1.0.0.0"},
      {"less-than at the very end", "1.0.1.0 <", PackVersion(1, 0, 1, 0), RULE_NONE, 0, "<"},
      {"byte-order mark", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd", 0, RULE_NONE, 0,
       "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd"},
      {"dot before the operator hides it", "1.0.1.0. = 1.0.0.0\r\nd", PackVersion(1, 0, 1, 0),
       RULE_NONE, 0, "= 1.0.0.0\r\nd"},
      {"blanks and line breaks for dots", "1 0\t1\n0 = 1\r0\v0 0\r\nd", PackVersion(1, 0, 1, 0),
       RULE_EXACT, PackVersion(1, 0, 0, 0), "d"},
      {"leading blank lines and doubled dots", "\r\n\r\n..1..0.1.0\r\n=\r\n1.0.0.0 d",
       PackVersion(1, 0, 1, 0), RULE_EXACT, PackVersion(1, 0, 0, 0), "d"},
      {"nothing after the base", "1.0.1.0 = 1.0.0.0", PackVersion(1, 0, 1, 0), RULE_EXACT,
       PackVersion(1, 0, 0, 0), ""},
      {"only white space after the base", "1.0.1.0 = 1.0.0.0 \r\n\r\n", PackVersion(1, 0, 1, 0),
       RULE_EXACT, PackVersion(1, 0, 0, 0), ""},
      {"description right after the base", "1.0.1.0=1.0.0.0d", PackVersion(1, 0, 1, 0),
       RULE_EXACT, PackVersion(1, 0, 0, 0), "d"},
      {"description keeps NUL bytes and line ends", "1.0.1.0=1.0.0.0\r\na\r\n\0b\r\n"s,
       PackVersion(1, 0, 1, 0), RULE_EXACT, PackVersion(1, 0, 0, 0), "a\r\n\0b\r\n"s},
      {"part of 256 carries", "1.0.0.256 = 1.0.0.0", PackVersion(1, 0, 1, 0), RULE_EXACT,
       PackVersion(1, 0, 0, 0), ""},
      {"huge part saturates", "99999999999.0.0.0 = 1.0.0.0", PackVersion(kMax, 0, 0, 0),
       RULE_EXACT, PackVersion(1, 0, 0, 0), ""},
      {"minus sign stops the version", "1.0.-1.0 = 1.0.0.0", PackVersion(1, 0, 0, 0), RULE_NONE,
       0, "-1.0 = 1.0.0.0"},
      {"short target takes the operator's zeros", "1.5 = 1.0.0.0\r\nd", PackVersion(1, 5, 0, 0),
       RULE_EXACT, PackVersion(1, 0, 0, 0), "d"},
      {"NUL inside the target stops every scan", "1.0\0" "1.0 = 1.0.0.0"s, PackVersion(1, 0, 0, 0),
       RULE_NONE, 0, "\0" "1.0 = 1.0.0.0"s},
      {"empty text", "", 0, RULE_NONE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchConfigFields fields = ParsePatchConfigFields(c.text);
    EXPECT_EQ(fields.target, c.target);
    EXPECT_EQ(fields.rule, c.rule);
    EXPECT_EQ(fields.base, c.base);
    // Must be an ASSERT: substr throws when the offset is past the end. An offset equal to the
    // size is valid and gives the empty description.
    ASSERT_LE(fields.descriptionOffset, c.text.size());
    EXPECT_EQ(c.text.substr(fields.descriptionOffset), c.description);
  }
}

TEST(ParseInstalledVersionValue, SplitsAtDotsAndConvertsLikeWcstol) {
  struct Case {
    const char* name;
    const wchar_t* value;
    PackedVersion expected;
  };
  const Case cases[] = {
      {"four parts", L"1.0.1.3", PackVersion(1, 0, 1, 3)},
      {"default", L"1.0.0.0", PackVersion(1, 0, 0, 0)},
      {"empty value", L"", 0},
      {"two parts", L"1.5", PackVersion(1, 5, 0, 0)},
      {"fifth part ignored", L"1.0.0.0.7", PackVersion(1, 0, 0, 0)},
      {"blank and a word after the fourth", L"1.0.0.3 word", PackVersion(1, 0, 0, 3)},
      {"word right after the digits", L"1.0.0.3word", PackVersion(1, 0, 0, 3)},
      {"trailing dot", L"1.", PackVersion(1, 0, 0, 0)},
      {"empty field", L"1..2", PackVersion(1, 0, 2, 0)},
      {"leading white space and signs", L" 1.\t+2.-0.3", PackVersion(1, 2, 0, 3)},
      {"no digits", L"v1.0.0.0", PackVersion(0, 0, 0, 0)},
      {"base 10 only", L"0x10.0.0.0", PackVersion(0, 0, 0, 0)},
      {"negative first part", L"-1.0.0.0", 0xFF000000},
      {"negative last part", L"1.0.0.-1", 0x00FFFFFF},
      {"part of 256 carries", L"1.0.0.256", PackVersion(1, 0, 1, 0)},
      {"huge part saturates high", L"99999999999.0.0.0", PackVersion(kMax, 0, 0, 0)},
      {"huge negative part saturates low", L"1.-99999999999.0.0",
       PackVersion(1, std::numeric_limits<int32_t>::min(), 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseInstalledVersionValue(c.value), c.expected);
  }
}

}  // namespace
}  // namespace qpatch
