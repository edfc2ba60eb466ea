#include "installer/patch_config.h"

#include <algorithm>
#include <cwchar>
#include <limits>

namespace qpatch {
namespace {

constexpr bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of 0x80 and above are negative chars here; IsDigit rejects them.
void SkipWhiteSpace(const char*& cursor) {
  while (*cursor != '\0' && IsWhiteSpace(*cursor)) ++cursor;
}

int32_t ConvertVersionField(std::wstring_view field) {
  const std::wstring terminated(field);  // wcstol needs a NUL after the field
  const long value = std::wcstol(terminated.c_str(), nullptr, 10);
  // long is 32 bits on Windows and 64 bits on Linux: clamp so that both
  // saturate at the signed 32-bit limits.
  return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t ReadVersionNumber(const char*& cursor) {
  while (*cursor != '\0' && (IsWhiteSpace(*cursor) || *cursor == '.')) ++cursor;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (; IsDigit(*cursor); ++cursor) {
    value = std::min(kMax, value * 10 + (*cursor - '0'));
  }
  return static_cast<int32_t>(value);
}

PatchConfigFields ParsePatchConfigFields(const std::string& text) {
  PatchConfigFields fields;
  const char* cursor = text.c_str();
  auto readVersion = [&cursor] {
    const int32_t a = ReadVersionNumber(cursor);
    const int32_t b = ReadVersionNumber(cursor);
    const int32_t c = ReadVersionNumber(cursor);
    const int32_t d = ReadVersionNumber(cursor);
    return PackVersion(a, b, c, d);
  };
  fields.target = readVersion();
  SkipWhiteSpace(cursor);
  if (cursor[0] == '=') {
    fields.rule = RULE_EXACT;
    cursor += 1;
  } else if (cursor[0] == '<' && cursor[1] == '=') {
    fields.rule = RULE_AT_MOST;
    cursor += 2;
  }
  fields.base = readVersion();
  SkipWhiteSpace(cursor);
  fields.descriptionOffset = static_cast<size_t>(cursor - text.c_str());
  return fields;
}

PackedVersion ParseInstalledVersionValue(std::wstring_view value) {
  int32_t parts[4] = {};
  size_t start = 0;
  for (int32_t& part : parts) {
    if (start > value.size()) break;  // the value has run out of fields
    size_t end = value.find(L'.', start);
    if (end == std::wstring_view::npos) end = value.size();
    part = ConvertVersionField(value.substr(start, end - start));
    start = end + 1;
  }
  return PackVersion(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace qpatch
