/*
 * Two parsers of different strictness end in PackVersion. ParseDottedVersion rejects text that is
 * not exactly four small numbers and says why; ParseInstalledVersionValue takes whatever it is
 * given, converting field by field through ConvertVersionField. VersionText turns the packed
 * result back into text.
 */
#include "format/version.h"

#include <algorithm>
#include <cwchar>
#include <limits>

namespace qpatch {
namespace {

int32_t ConvertVersionField(std::wstring_view field) {
  const std::wstring terminated(field);  // wcstol needs a NUL after the field
  const long value = std::wcstol(terminated.c_str(), nullptr, 10);
  // long is 32 bits on Windows and 64 bits on Linux: clamp so that both
  // saturate at the signed 32-bit limits.
  return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::string ParseDottedVersion(std::string_view text, PackedVersion& out) {
  int32_t parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    const size_t start = at;
    int32_t value = 0;
    // Stopping after four digits keeps value at most 9999, so it cannot overflow; a fifth digit
    // then fails the "." or end test.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) break;
    if (value > 255) {
      return "version " + std::string(text) +
             ": a part is above 255, which the installer would carry into the part above it";
    }
    parts[i] = value;
    if (i == 3 && at == text.size()) {
      out = PackVersion(parts[0], parts[1], parts[2], parts[3]);
      return "";
    }
  }
  return "version " + std::string(text) + ": expected four numbers 0..255 as in 1.0.1.0";
}

std::string VersionText(PackedVersion version) {
  const VersionParts p = UnpackVersion(version);
  return std::to_string(p.a) + "." + std::to_string(p.b) + "." + std::to_string(p.c) + "." +
         std::to_string(p.d);
}

PackedVersion ParseInstalledVersionValue(std::wstring_view value) {
  int32_t parts[4] = {};
  size_t start = 0;
  for (int32_t& part : parts) {
    // After the last field start is size() + 1, where substr would throw: "1.2" breaks at 4 and
    // packs as 1.2.0.0. A start equal to size(), as after "1.", is a valid empty field and
    // converts to 0.
    if (start > value.size()) break;  // the value has run out of fields
    size_t end = value.find(L'.', start);
    if (end == std::wstring_view::npos) end = value.size();
    part = ConvertVersionField(value.substr(start, end - start));
    start = end + 1;
  }
  return PackVersion(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace qpatch
