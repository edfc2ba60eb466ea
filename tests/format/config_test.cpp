// The configuration text and the packed versions: the parser, the maker,
// the version text, and the VERSION value rows every reader agrees on.
#include "format/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "format/version.h"
#include "tests/format/version_values.h"

namespace qpatch {
namespace {

using namespace std::string_literals;

// Checks the conversions between version text, packed 32-bit versions and configuration text,
// working up from single numbers to whole configurations. Two ways of reading text are held apart:
// ReadVersionNumber takes what it can and stops, while ParseDottedVersion accepts four clean parts
// or returns an error text. The last tests feed the output of MakeConfigText to
// ParsePatchConfigFields, so writer and reader must agree on where each field ends. The tests
// share no state beyond constants, and their order does not matter.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Parts are added at their byte positions, not masked and joined, so an oversized or negative part
// changes its neighbours. With 1, -1, 0, 0 the sum is 0x01000000 - 0x00010000 = 0x00FF0000.
TEST(PackVersion, AddsPartsModulo2To32) {
  struct Case {
    const char* name;
    int32_t a, b, c, d;
    PackedVersion expected;
  };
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
  // 300 is 256 + 44: the 256 moves up as 1 into the third byte and 44 stays. Unpacking therefore
  // returns the bytes of the sum, not the parts that were packed.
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
    // The reader gets no length and relies on the terminator that c_str() supplies. In the rows
    // with an inner NUL the scan must stop there, although the string goes on.
    const char* cursor = c.text.c_str();
    EXPECT_EQ(ReadVersionNumber(cursor), c.expected);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text.c_str()), c.consumed);
  }
}

TEST(ParseInstalledVersionValue, ReadsEveryValueAsTheInstallerDoes) {
  for (const testing::VersionValueRow& row : testing::VersionValueRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseInstalledVersionValue(row.value), row.expected);
  }
  // The default exists both as text and as a packed constant; this keeps the two from drifting
  // apart.
  EXPECT_EQ(ParseInstalledVersionValue(kDefaultVersionValue), kDefaultInstalledVersion);
}

TEST(ParseDottedVersion, TakesFourPartsUpTo255) {
  struct Case {
    const char* input;
    bool ok;
    PackedVersion expected;
  };
  const Case cases[] = {
      {"1.0.1.0", true, PackVersion(1, 0, 1, 0)},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"1.0.0.256", false, 0},  // would carry into 1.0.1.0
      {"1.0.1", false, 0},
      {"1.0.1.0.5", false, 0},
      {"1.0.1.0 ", false, 0},
      {" 1.0.1.0", false, 0},
      {"1..1.0", false, 0},
      {"1.0.1.x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A start value that no row expects, so that a parser which reports success without writing v
    // is caught, even for 0.0.0.0.
    PackedVersion v = 12345;
    EXPECT_EQ(ParseDottedVersion(c.input, v).empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.expected);
      // Holds because an accepted row has no leading zeros; the text made from the number is then
      // the input again.
      EXPECT_EQ(VersionText(v), c.input);
    }
  }
}

TEST(MakeConfigText, EveryRuleReadsBackThroughTheParser) {
  struct Case {
    int32_t rule;
    const char* text;
  };
  const Case cases[] = {
      {RULE_EXACT, "1.0.1.0 = 1.0.0.0\r\nUpdate\r\nline two\r\n"},
      {RULE_AT_MOST, "1.0.1.0 <= 1.0.0.0\r\nUpdate\r\nline two\r\n"},
      {RULE_NONE, "1.0.1.0 1.0.0.0\r\nUpdate\r\nline two\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The description is given without a final line break; the maker adds the "\r\n" that the
    // expected texts end with.
    const ConfigRequest request{PackVersion(1, 0, 1, 0), c.rule, PackVersion(1, 0, 0, 0),
                                "Update\r\nline two"};
    std::string text;
    ASSERT_EQ(MakeConfigText(request, text), "");
    EXPECT_EQ(text, c.text);
    const PatchConfigFields fields = ParsePatchConfigFields(text);
    EXPECT_EQ(fields.rule, c.rule);
    EXPECT_EQ(text.substr(fields.descriptionOffset), "Update\r\nline two\r\n");
  }
  // A description that starts with digits still begins after the base.
  std::string text;
  // The base takes exactly four numbers, 1, 9, 0 and 0, so the 3 on the next line is left to the
  // description instead of being read as a fifth part.
  EXPECT_EQ(MakeConfigText({PackVersion(2, 0, 0, 0), RULE_EXACT, PackVersion(1, 9, 0, 0), "3 new maps"}, text), "");
  EXPECT_EQ(text.substr(ParsePatchConfigFields(text).descriptionOffset), "3 new maps\r\n");
}

// The parser skips white space after the base, so a description that begins with some would come
// back shorter than it was given. The maker refuses it instead of trimming it.
TEST(MakeConfigText, RefusesWhatTheInstallerWouldReadDifferently) {
  struct Case {
    const char* name;
    ConfigRequest request;
    const char* error;  // part of the message
  };
  const PackedVersion v1010 = PackVersion(1, 0, 1, 0);
  const PackedVersion v1000 = PackVersion(1, 0, 0, 0);
  const Case cases[] = {
      {"exact target equal to its base", {v1000, RULE_EXACT, v1000, "x"}, "not above base"},
      {"exact target below its base", {v1000, RULE_EXACT, v1010, "x"}, "not above base"},
      {"empty description", {v1010, RULE_EXACT, v1000, ""}, "empty"},
      {"leading space the gate would skip", {v1010, RULE_EXACT, v1000, " text"}, "white space"},
      {"leading tab", {v1010, RULE_EXACT, v1000, "\ttext"}, "white space"},
      {"leading blank line", {v1010, RULE_AT_MOST, v1000, "\r\ntext"}, "white space"},
      {"a NUL byte", {v1010, RULE_NONE, v1000, std::string("a\0b", 3)}, "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const std::string error = MakeConfigText(c.request, text);
    // An accepted request gives no message for the fragment to be found in, so wrongly accepting a
    // row fails here too.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qpatch
