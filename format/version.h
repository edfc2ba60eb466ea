// Versions as the installer compares them: the packed form, its text
// "a.b.c.d", and the "VERSION" value of Bin\game.ini as the installer reads
// it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qpatch {

// A version a.b.c.d as ((a * 256 + b) * 256 + c) * 256 + d modulo 2^32. The
// parts are added, not masked: a part above 255 carries into the one above
// it (1.0.0.256 packs like 1.0.1.0). Always compared unsigned.
using PackedVersion = uint32_t;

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

// The installed version when Bin\game.ini, its section or its key is
// missing: the private-profile read's default value, and what it reads as.
inline constexpr std::wstring_view kDefaultVersionValue = L"1.0.0.0";
inline constexpr PackedVersion kDefaultInstalledVersion = PackVersion(1, 0, 0, 0);
// The private-profile read takes at most this many characters of the value.
inline constexpr size_t kVersionValueMaxChars = 127;

// "a.b.c.d" with four decimal parts of 0..255 and nothing else, as a
// publisher writes a version. An empty string on success (out set), else
// why not.
[[nodiscard]] std::string ParseDottedVersion(std::string_view text, PackedVersion& out);

// A packed version as "a.b.c.d".
std::string VersionText(PackedVersion version);

// The installed version from the "VERSION" value as the private-profile
// read returns it: fields split at ".", the first four converted as wcstol
// does in base 10 (leading white space and a sign allowed, stops at the
// first non-digit, 0 without digits, saturating at the signed 32-bit
// limits), missing fields 0, later fields ignored, then packed as by
// PackVersion. An empty value is 0.0.0.0.
[[nodiscard]] PackedVersion ParseInstalledVersionValue(std::wstring_view value);

}  // namespace qpatch
