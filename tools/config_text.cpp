/*
 * Turns versions and descriptions into configuration text and back into readable form. The
 * functions that can refuse return the reason as text, and an empty string means success. A
 * description has to pass NormalizeDescription before it goes into a ConfigRequest, because
 * MakeConfigText appends the final CR LF itself and then parses its own output to prove that every
 * field comes back as it went in.
 */
#include "tools/config_text.h"

#include "patch/utf16.h"

namespace qpatch::tools {
namespace {

constexpr bool IsGateWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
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
    // Four digits at most keep value at 9999 or below, so it cannot overflow. Leading zeros use up
    // digits: 0001 reads as 1, while 00001 leaves its last digit where a dot or the end must
    // follow and is refused.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) break;
    if (value > 255) {
      return "version " + std::string(text) + ": a part is above 255, which the installer would carry into the part above it";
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

const char* RuleName(int32_t rule) {
  switch (rule) {
    case RULE_EXACT: return "exact";
    case RULE_AT_MOST: return "at-most";
    default: return "none";
  }
}

std::string NormalizeDescription(std::string_view raw, std::string& out) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Tested before front() below, which is undefined on an empty string. Text made only of line
  // ends is empty by now too.
  if (out.empty()) return "the description is empty";
  if (out.find('\0') != std::string::npos) return "the description holds a NUL byte";
  std::u16string wide;
  if (!AppendUtf16(out, wide)) return "the description is not valid UTF-8";
  if (IsGateWhiteSpace(out.front())) {
    return "the description starts with white space, which the installer would skip";
  }
  return "";
}

std::string MakeConfigText(const ConfigRequest& request, std::string& text) {
  if (request.rule == RULE_EXACT && request.target <= request.base) {
    return "target " + VersionText(request.target) + " is not above base " +
           VersionText(request.base) + ": the installer would take the game as already current";
  }
  const char* op = request.rule == RULE_EXACT ? " = " : request.rule == RULE_AT_MOST ? " <= " : " ";
  text = VersionText(request.target) + op + VersionText(request.base) + "\r\n" +
         request.description + "\r\n";
  // The description is compared together with its CR LF and up to the end of text, so an offset
  // that is off by a single character is caught as well as a wrong version or rule.
  const PatchConfigFields fields = ParsePatchConfigFields(text);
  if (fields.target != request.target || fields.rule != request.rule ||
      fields.base != request.base ||
      text.compare(fields.descriptionOffset, std::string::npos, request.description + "\r\n") != 0) {
    return "the installer would not read the configuration as asked";
  }
  return "";
}

}  // namespace qpatch::tools
