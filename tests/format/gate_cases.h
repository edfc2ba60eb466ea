// The version gate's table: what start-up finds (the game executable, the
// installed "VERSION" value, the configuration text) and what the gate
// decides, with the fields the configuration parses to. The same rows run
// against DecideGate natively, against the installer's real message boxes
// under Wine, and against qpatch verify (through gate_table_dump).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "format/config.h"
#include "format/gate.h"
#include "format/version.h"

namespace qpatch::testing {

// Supplies rows that pair the facts found at start-up with the expected verdict and the expected
// parse of the configuration. A row serves two checks: its first fields feed the gate, which must
// give the outcome, and its configuration goes through the parser alone, which must give the last
// four fields whatever the verdict. GateRows builds the vector anew on each call and returns it by
// value, so callers share no state. The rows are filled by position, so a change to the order of
// GateRow's fields has to be carried through the whole table.
enum class GameExe { kFile, kFolder, kMissing };

struct GateRow {
  const char* name;
  std::optional<std::string> config;  // none: no configuration resource
  const char* installed;              // the VERSION value; null: no Bin\game.ini
  GameExe exe;
  GateOutcome outcome;
  // What the configuration parses to (with a configuration).
  PackedVersion target;
  // RULE_NONE stands both for a missing operator and for one the parser does not know, such as ">"
  // or "<" without "=" right behind it.
  int32_t rule;
  PackedVersion base;
  // A std::string, not a C string, because a description may hold NUL bytes that have to be
  // compared too.
  std::string description;  // its bytes
};

inline constexpr char kShippedConfig[] =
    "1.0.1.0 = 1.0.0.0\r\n\xE3\x80\x8ATolmir\xE4\xBA\x8C\xE3\x80\x8Bv1.0.0.0 "
    "\xE5\x8D\x87\xE7\xBA\xA7\xE5\x88\xB0 v1.0.1.0\r\n";
// Must stay equal to what follows the first line of kShippedConfig. The final line break belongs
// to it, since only white space in front of the description is skipped.
inline constexpr char kShippedDescription[] =
    "\xE3\x80\x8ATolmir\xE4\xBA\x8C\xE3\x80\x8Bv1.0.0.0 "
    "\xE5\x8D\x87\xE7\xBA\xA7\xE5\x88\xB0 v1.0.1.0\r\n";

// Texts with an inner NUL need the s suffix, which keeps their full length; a plain literal would
// end at the NUL. Some literals are split after an escape because a digit that follows would
// otherwise be read as part of it.
inline std::vector<GateRow> GateRows() {
  using namespace std::string_literals;
  using O = GateOutcome;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const PackedVersion v1010 = PackVersion(1, 0, 1, 0);
  const PackedVersion v1000 = PackVersion(1, 0, 0, 0);
  const PackedVersion v1009 = PackVersion(1, 0, 0, 9);
  const std::string shipped = kShippedConfig;
  const std::string sd = kShippedDescription;
  const std::string atMost = "1.0.1.0 <= 1.0.0.9\r\nd";
  const std::string noOperator = "1.0.1.0 1.0.0.0\r\nd";
  const GameExe file = GameExe::kFile;
  return {
      // The shipped configuration over installed versions.
      {"shipped, installed base", shipped, "1.0.0.0", file, O::kGoOn, v1010, RULE_EXACT, v1000, sd},
      {"shipped, no game.ini counts as 1.0.0.0", shipped, nullptr, file, O::kGoOn, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed target", shipped, "1.0.1.0", file, O::kAskAlreadyCurrent, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed newer", shipped, "2.0.0.0", file, O::kAskAlreadyCurrent, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed older than base", shipped, "0.9.0.0", file, O::kRefuseNeedBase, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed between base and target", shipped, "1.0.0.5", file, O::kRefuseNeedBase,
       v1010, RULE_EXACT, v1000, sd},
      {"shipped, empty VERSION is 0.0.0.0", shipped, "", file, O::kRefuseNeedBase, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed 1.5 is 1.5.0.0", shipped, "1.5", file, O::kAskAlreadyCurrent, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed 1.0.0.0.7 is the base", shipped, "1.0.0.0.7", file, O::kGoOn, v1010,
       RULE_EXACT, v1000, sd},
      {"shipped, installed 1.0.0.3 word", shipped, "1.0.0.3 word", file, O::kRefuseNeedBase,
       v1010, RULE_EXACT, v1000, sd},
      {"shipped, negative first part wraps high", shipped, "-1.0.0.0", file,
       O::kAskAlreadyCurrent, v1010, RULE_EXACT, v1000, sd},
      {"shipped, huge part saturates high", shipped, "99999999999.0.0.0", file,
       O::kAskAlreadyCurrent, v1010, RULE_EXACT, v1000, sd},
      {"shipped, negative last part", shipped, "1.0.0.-1", file, O::kRefuseNeedBase, v1010,
       RULE_EXACT, v1000, sd},
      // The game executable: only its existence counts.
      {"shipped, Bin/Tolmir2.exe is a folder", shipped, "1.0.0.0", GameExe::kFolder, O::kGoOn,
       v1010, RULE_EXACT, v1000, sd},
      {"shipped, no Bin/Tolmir2.exe", shipped, "1.0.0.0", GameExe::kMissing,
       O::kRefuseWrongLocation, v1010, RULE_EXACT, v1000, sd},
      {"no Bin/Tolmir2.exe comes before the versions", shipped, "2.0.0.0", GameExe::kMissing,
       O::kRefuseWrongLocation, v1010, RULE_EXACT, v1000, sd},
      // No configuration.
      {"no configuration", std::nullopt, "1.0.0.0", file, O::kRefuseNoConfig, 0, RULE_NONE, 0, ""},
      {"empty configuration", "", "1.0.0.0", file, O::kRefuseNoConfig, 0, RULE_NONE, 0, ""},
      {"no configuration, no Bin/Tolmir2.exe", std::nullopt, "1.0.0.0", GameExe::kMissing,
       O::kRefuseWrongLocation, 0, RULE_NONE, 0, ""},
      // "<=" and no rule.
      {"at most, installed below base", atMost, "1.0.0.3", file, O::kGoOn, v1010, RULE_AT_MOST,
       v1009, "d"},
      {"at most, installed at base", atMost, "1.0.0.9", file, O::kGoOn, v1010, RULE_AT_MOST, v1009,
       "d"},
      {"at most, installed above base", atMost, "1.0.0.10", file, O::kAskAlreadyCurrent, v1010,
       RULE_AT_MOST, v1009, "d"},
      {"at most, installed target", atMost, "1.0.1.0", file, O::kAskAlreadyCurrent, v1010,
       RULE_AT_MOST, v1009, "d"},
      {"no operator, installed below target", noOperator, "1.0.0.0", file, O::kRefuseBadConfig,
       v1010, RULE_NONE, v1000, "d"},
      {"no operator, installed at target", noOperator, "1.0.1.0", file, O::kAskAlreadyCurrent,
       v1010, RULE_NONE, v1000, "d"},
      // What the parser makes of other texts.
      {"two equals signs: the second begins the description", "1.0.1.0 == 1.0.0.0\r\nd"s,
       "1.0.0.0", file, O::kRefuseNeedBase, v1010, RULE_EXACT, 0, "= 1.0.0.0\r\nd"},
      {"greater-than", "1.0.1.0 > 1.0.0.0\r\nd"s, "1.0.0.0", file, O::kRefuseBadConfig, v1010,
       RULE_NONE, 0, "> 1.0.0.0\r\nd"},
      {"less-than alone", "1.0.1.0 < 1.0.0.0\r\nd"s, "1.0.0.0", file, O::kRefuseBadConfig, v1010,
       RULE_NONE, 0, "< 1.0.0.0\r\nd"},
      {"less-than, blank, equals", "1.0.1.0 < = 1.0.0.0"s, "1.0.0.0", file, O::kRefuseBadConfig,
       v1010, RULE_NONE, 0, "< = 1.0.0.0"},
      {"less-than at the very end", "1.0.1.0 <"s, "1.0.0.0", file, O::kRefuseBadConfig, v1010,
       RULE_NONE, 0, "<"},
      {"byte-order mark: every version is at or above 0", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd"s,
       "0.0.0.0", file, O::kAskAlreadyCurrent, 0, RULE_NONE, 0,
       "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd"},
      {"dot before the operator hides it", "1.0.1.0. = 1.0.0.0\r\nd"s, "1.0.0.0", file,
       O::kRefuseBadConfig, v1010, RULE_NONE, 0, "= 1.0.0.0\r\nd"},
      {"blanks and line breaks for dots", "1 0\t1\n0 = 1\r0\v0 0\r\nd"s, "1.0.0.0", file, O::kGoOn,
       v1010, RULE_EXACT, v1000, "d"},
      {"leading blank lines and doubled dots", "\r\n\r\n..1..0.1.0\r\n=\r\n1.0.0.0 d"s, "1.0.0.0",
       file, O::kGoOn, v1010, RULE_EXACT, v1000, "d"},
      {"nothing after the base", "1.0.1.0 = 1.0.0.0"s, "1.0.0.0", file, O::kGoOn, v1010,
       RULE_EXACT, v1000, ""},
      {"only white space after the base", "1.0.1.0 = 1.0.0.0 \r\n\r\n"s, "1.0.0.0", file, O::kGoOn,
       v1010, RULE_EXACT, v1000, ""},
      {"description right after the base", "1.0.1.0=1.0.0.0d"s, "1.0.0.0", file, O::kGoOn, v1010,
       RULE_EXACT, v1000, "d"},
      {"description keeps NUL bytes and line ends", "1.0.1.0=1.0.0.0\r\na\r\n\0b\r\n"s, "1.0.0.0",
       file, O::kGoOn, v1010, RULE_EXACT, v1000, "a\r\n\0b\r\n"s},
      {"target part of 256 equals 1.0.1.0", "1.0.0.256 = 1.0.0.0"s, "1.0.1.0", file,
       O::kAskAlreadyCurrent, v1010, RULE_EXACT, v1000, ""},
      {"huge part saturates", "99999999999.0.0.0 = 1.0.0.0"s, "1.0.0.0", file, O::kGoOn,
       PackVersion(kMax, 0, 0, 0), RULE_EXACT, v1000, ""},
      {"minus sign stops the version", "1.0.-1.0 = 1.0.0.0"s, "1.0.0.0", file,
       O::kAskAlreadyCurrent, v1000, RULE_NONE, 0, "-1.0 = 1.0.0.0"},
      {"short target takes the operator's zeros", "1.5 = 1.0.0.0\r\nd"s, "1.0.0.0", file, O::kGoOn,
       PackVersion(1, 5, 0, 0), RULE_EXACT, v1000, "d"},
      {"NUL inside the target stops every scan", "1.0\0" "1.0 = 1.0.0.0"s, "1.0.0.0", file,
       O::kAskAlreadyCurrent, v1000, RULE_NONE, 0, "\0" "1.0 = 1.0.0.0"s},
      {"base shown with its carried parts", "1.0.2.0 = 1.0.0.300"s, "1.0.0.0", file,
       O::kRefuseNeedBase, PackVersion(1, 0, 2, 0), RULE_EXACT, PackVersion(1, 0, 1, 44), ""},
      {"base with every part shown", "9.9.9.9 = 1.2.3.4"s, "1.0.0.0", file, O::kRefuseNeedBase,
       PackVersion(9, 9, 9, 9), RULE_EXACT, PackVersion(1, 2, 3, 4), ""},
  };
}

}  // namespace qpatch::testing
