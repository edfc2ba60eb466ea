// Versions as the installer compares them: the packed form, its text
// "a.b.c.d", where the installed version lives (Bin\game.ini, section GAME,
// key VERSION) and its value as the installer reads it. Pure functions and
// constants; any thread.
#pragma once

#include <array>
#include <cstddef>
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

// Where the installed version lives under the game root, as a publisher's
// tree names it (UTF-8, "/"): the file, its section and key, matched
// without regard to case. kGameIniW has the same in the installer's form
// (UTF-16, "\\", terminated) for the private-profile calls.
inline constexpr std::string_view kGameIniName = "Bin/game.ini";
inline constexpr std::string_view kGameIniSection = "GAME";
inline constexpr std::string_view kGameIniKey = "VERSION";

namespace version_detail {

inline constexpr size_t kLongest = 16;  // units, terminator included

// ASCII text widened unit by unit, "/" as "\\", terminated.
constexpr std::array<wchar_t, kLongest> Widened(std::string_view ascii) {
  std::array<wchar_t, kLongest> wide{};
  for (size_t i = 0; i < ascii.size(); ++i) {
    wide[i] = ascii[i] == '/' ? L'\\' : static_cast<wchar_t>(ascii[i]);
  }
  return wide;
}

}  // namespace version_detail

static_assert(kGameIniName.size() < version_detail::kLongest &&
              kGameIniSection.size() < version_detail::kLongest &&
              kGameIniKey.size() < version_detail::kLongest);

struct WideGameIni {
  std::array<wchar_t, version_detail::kLongest> name = version_detail::Widened(kGameIniName);
  std::array<wchar_t, version_detail::kLongest> section = version_detail::Widened(kGameIniSection);
  std::array<wchar_t, version_detail::kLongest> key = version_detail::Widened(kGameIniKey);
};
inline constexpr WideGameIni kGameIniW{};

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
