#include "authoring/config_text.h"

#include "format/utf16.h"

namespace qpatch::authoring {

std::string NormalizeDescription(std::string_view raw, std::string& out) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only an LF without a CR before it gains one, so CR LF is not doubled; a lone CR passes
    // through.
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return "the description is empty";
  std::u16string wide;
  if (!AppendUtf16(out, wide)) return "the description is not valid UTF-8";
  return "";
}

}  // namespace qpatch::authoring
