// The patch configuration and installed-version formats at byte level:
// packed versions, version rules, the configuration text's numbers, operator
// and description offset, and the "VERSION" value of Bin\game.ini. Free of
// Windows calls, so it builds and is fuzzed natively as well.
// Threading: pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qpatch {

// A version a.b.c.d as ((a * 256 + b) * 256 + c) * 256 + d modulo 2^32. The
// parts are added, not masked: a part above 255 carries into the one above
// it (1.0.0.256 packs like 1.0.1.0). Always compared unsigned.
using PackedVersion = uint32_t;

// How the configuration's base version restricts the installed version.
inline constexpr int32_t RULE_NONE = 0;     // no operator (or an unknown one)
inline constexpr int32_t RULE_EXACT = 1;    // "=": installed must equal base
inline constexpr int32_t RULE_AT_MOST = 2;  // "<=": installed at most base

// Negative parts enter in two's complement; the arithmetic wraps, it never
// overflows.
constexpr PackedVersion PackVersion(int32_t a, int32_t b, int32_t c, int32_t d) {
  return ((static_cast<uint32_t>(a) * 256u + static_cast<uint32_t>(b)) * 256u +
          static_cast<uint32_t>(c)) * 256u + static_cast<uint32_t>(d);
}

// The four bytes of a packed version, most significant first, for display.
struct VersionParts {
  uint32_t a, b, c, d;
};
constexpr VersionParts UnpackVersion(PackedVersion v) {
  return {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
}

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

// The installed version from Bin\game.ini's "VERSION" value: fields split at
// ".", the first four converted as wcstol does in base 10 (leading white
// space and a sign allowed, stops at the first non-digit, 0 without digits,
// saturating at the signed 32-bit limits), missing fields 0, later fields
// ignored, then packed as by PackVersion.
[[nodiscard]] PackedVersion ParseInstalledVersionValue(std::wstring_view value);

}  // namespace qpatch
