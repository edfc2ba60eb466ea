#include "authoring/builder/config_text.h"

#include "format/utf16.h"

namespace qpatch::authoring {

std::string NormalizeDescription(std::string_view raw, std::string& out) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return "the description is empty";
  std::u16string wide;
  if (!AppendUtf16(out, wide)) return "the description is not valid UTF-8";
  return "";
}

namespace {

// Full-width in SimSun: the East Asian wide and full-width blocks.
bool IsFullWidth(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},  // Hangul Jamo leading consonants
      {0x2E80, 0x303E},  // CJK radicals, Kangxi, ideographic description, CJK symbols and punctuation
      {0x3041, 0x33FF},  // kana, Bopomofo, Hangul compatibility, Kanbun, CJK strokes, enclosed, compatibility
      {0x3400, 0x4DBF},  // CJK extension A
      {0x4E00, 0x9FFF},  // CJK unified ideographs
      {0xA000, 0xA4CF},  // Yi
      {0xAC00, 0xD7A3},  // Hangul syllables
      {0xF900, 0xFAFF},  // CJK compatibility ideographs
      {0xFE30, 0xFE4F},  // CJK compatibility forms
      {0xFF00, 0xFF60},  // full-width forms
      {0xFFE0, 0xFFE6},  // full-width signs
      {0x20000, 0x3FFFD},  // CJK extensions B and on
  };
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

constexpr uint32_t kFullWidthUnits = 8, kHalfWidthUnits = 4, kTabStopUnits = 32;

}  // namespace

uint32_t DescriptionLineWidth(std::string_view line) {
  std::u16string units;
  (void)AppendUtf16(line, units);  // a stored description is UTF-8
  uint32_t width = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c == u'\t') {
      width = (width / kTabStopUnits + 1) * kTabStopUnits;
    } else if (c >= 0x20 && c != 0x7F) {
      width += IsFullWidth(c) ? kFullWidthUnits : kHalfWidthUnits;
    }
  }
  return width;
}

DescriptionFit FitDescription(std::string_view stored) {
  DescriptionFit fit;
  for (size_t at = 0;;) {
    const size_t end = stored.find("\r\n", at);
    const std::string_view line =
        stored.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    ++fit.lines;
    if (const uint32_t width = DescriptionLineWidth(line); width > fit.widestUnits) {
      fit.widestUnits = width;
      fit.widestLine = fit.lines;
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return fit;
}

}  // namespace qpatch::authoring
