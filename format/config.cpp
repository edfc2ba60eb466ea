/*
 * Turns the text of a patch configuration into packed version numbers, a rule and the offset of
 * the description, and builds such text from a request. Parsing moves a single cursor through the
 * string from left to right, so each read starts where the last one stopped. The maker runs its
 * own output back through the parser and compares the fields before it reports success.
 */
#include "format/config.h"

#include <algorithm>
#include <limits>

namespace qpatch {
namespace {

// Form feed is not in this set: a description may start with one, and skipping stops there.
constexpr bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of 0x80 and above are negative chars here; IsDigit rejects them.
void SkipWhiteSpace(const char*& cursor) {
  while (*cursor != '\0' && IsWhiteSpace(*cursor)) ++cursor;
}

}  // namespace

const char* RuleName(int32_t rule) {
  switch (rule) {
    case RULE_EXACT: return "exact";
    case RULE_AT_MOST: return "at-most";
    default: return "none";
  }
}

int32_t ReadVersionNumber(const char*& cursor) {
  while (*cursor != '\0' && (IsWhiteSpace(*cursor) || *cursor == '.')) ++cursor;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  // Once clamped, value stays at kMax, yet the loop still consumes the remaining digits; otherwise
  // they would be read as the next number. The int64_t holds kMax * 10 + 9 without overflow.
  for (; IsDigit(*cursor); ++cursor) {
    value = std::min(kMax, value * 10 + (*cursor - '0'));
  }
  return static_cast<int32_t>(value);
}

PatchConfigFields ParsePatchConfigFields(const std::string& text) {
  PatchConfigFields fields;
  const char* cursor = text.c_str();
  auto readVersion = [&cursor] {
    // Separate statements fix the reading order, which function arguments would not. "1.2 = 1.1"
    // gives 1, 2, 0, 0 because "=" stops the scan, but without an operator "1.2 1.1" gives 1, 2,
    // 1, 1.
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
    // Looking at cursor[1] is within the text, since "<" at cursor[0] means the ending NUL comes
    // later.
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

// An empty result means success.
std::string MakeConfigText(const ConfigRequest& request, std::string& text) {
  if (request.rule == RULE_EXACT && request.target <= request.base) {
    return "target " + VersionText(request.target) + " is not above base " +
           VersionText(request.base) + ": the installer would take the game as already current";
  }
  const std::string& description = request.description;
  if (description.empty()) return "the description is empty";
  if (description.find('\0') != std::string::npos) return "the description holds a NUL byte";
  if (IsWhiteSpace(description.front())) {
    return "the description starts with white space, which the installer would skip";
  }
  const char* op = request.rule == RULE_EXACT ? " = " : request.rule == RULE_AT_MOST ? " <= " : " ";
  text = VersionText(request.target) + op + VersionText(request.base) + "\r\n" + description +
         "\r\n";
  // This also catches an unknown rule: 7 is written as a blank, reads back as RULE_NONE and is
  // refused.
  const PatchConfigFields fields = ParsePatchConfigFields(text);
  if (fields.target != request.target || fields.rule != request.rule ||
      fields.base != request.base ||
      text.compare(fields.descriptionOffset, std::string::npos, description + "\r\n") != 0) {
    return "the installer would not read the configuration as asked";
  }
  return "";
}

}  // namespace qpatch
