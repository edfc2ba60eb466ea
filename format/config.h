// The patch configuration text (resource "QPATCH" 2000, config.txt in a
// patch folder): the installer's parser and the maker that qpatch build
// writes with, side by side, so that what is written is what is read.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/version.h"

namespace qpatch {

// How the configuration's base version restricts the installed version.
inline constexpr int32_t RULE_NONE = 0;     // no operator (or an unknown one)
inline constexpr int32_t RULE_EXACT = 1;    // "=": installed must equal base
inline constexpr int32_t RULE_AT_MOST = 2;  // "<=": installed at most base

// "exact", "at-most", "none" for RULE_EXACT, RULE_AT_MOST, RULE_NONE.
const char* RuleName(int32_t rule);

// Reads one version number of a configuration text: skips separators (space,
// tab, LF, VT, CR and "."), then takes the longest run of ASCII digits as a
// decimal value, 2147483647 when it is larger, 0 when there is none. The
// cursor ends just after the digits, or after the skipped separators when
// there were none. The text must end in a NUL byte, at which every scan stops.
[[nodiscard]] int32_t ReadVersionNumber(const char*& cursor);

// The fields of a configuration text; the description is left as bytes.
struct PatchConfigFields {
  PackedVersion target = 0;
  int32_t rule = RULE_NONE;
  PackedVersion base = 0;
  size_t descriptionOffset = 0;  // description: text[descriptionOffset, size)
};

// Parses "target [op] base description": four numbers, white space, an
// optional "=" or "<=", four numbers, white space, then the description up
// to the end of the text (NUL bytes and line ends included). Never fails: a
// missing number reads as 0, anything but "=" and "<=" as RULE_NONE without
// consuming it.
[[nodiscard]] PatchConfigFields ParsePatchConfigFields(const std::string& text);

struct ConfigRequest {
  PackedVersion target;
  int32_t rule;              // RULE_EXACT, RULE_AT_MOST or RULE_NONE
  PackedVersion base;
  std::string description;   // UTF-8, CR LF line ends, no final line end
};

// The configuration text for request: "target = base" ("<=", or a blank for
// no rule), CR LF, the description, CR LF. Refused (reason returned, text
// unspecified) when an exact rule's target is not above its base (the
// installer would never go on without asking), when the description is
// empty, holds a NUL byte or starts with white space the parser would skip,
// or when the parser would read anything other than request from it.
[[nodiscard]] std::string MakeConfigText(const ConfigRequest& request, std::string& text);

}  // namespace qpatch
