#include "authoring/ship/game_ini.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "format/utf16.h"
#include "format/version.h"

namespace qpatch::authoring {
namespace {

struct Line {
  size_t start;  // first byte
  size_t end;    // one past the last byte before the line end
  size_t next;   // start of the next line
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF", kUtf16LeMark = "\xFF\xFE", kUtf16BeMark = "\xFE\xFF";

// Lines of decoded text, ended by CR LF, LF or a CR alone, as the profile
// calls end them.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    size_t next = end;
    if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({at, end, next});
    at = next;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The section a line opens, if it is a "[name]" line.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (!line.starts_with('[')) return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

struct KeyLine {
  size_t line;          // index into the lines
  std::string_view value;
};

struct Found {
  std::optional<size_t> section;  // index of the section's header line
  size_t sectionEnd = 0;          // index of the first line after the section's last entry
  std::optional<KeyLine> key;
};

Found Find(std::string_view ini, const std::vector<Line>& lines, std::string_view section,
           std::string_view key) {
  Found found;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = ini.substr(lines[i].start, lines[i].end - lines[i].start);
    if (const auto name = SectionName(line)) {
      if (found.section && inside) break;  // only the first such section counts
      inside = SameIgnoringCase(*name, section);
      if (inside) {
        found.section = i;
        found.sectionEnd = i + 1;
      }
      continue;
    }
    if (!inside) continue;
    if (!Trim(line).empty()) found.sectionEnd = i + 1;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || found.key) continue;
    if (SameIgnoringCase(Trim(line.substr(0, equals)), key)) {
      found.key = KeyLine{i, Trim(line.substr(equals + 1))};
    }
  }
  return found;
}

// Every key as "SECTION/KEY" (upper-cased ASCII) with its value, in file
// order; a section or key met again after its first is skipped.
std::vector<std::pair<std::string, std::string_view>> IniEntries(std::string_view ini) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  std::vector<std::string> sectionsSeen;
  std::string section;
  bool skipping = true;  // before the first section, or in a repeated one
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    return out;
  };
  for (const Line& l : SplitLines(ini)) {
    const std::string_view line = ini.substr(l.start, l.end - l.start);
    if (const auto name = SectionName(line)) {
      section = upper(*name);
      skipping = std::find(sectionsSeen.begin(), sectionsSeen.end(), section) != sectionsSeen.end();
      if (!skipping) sectionsSeen.push_back(section);
      continue;
    }
    const size_t equals = line.find('=');
    if (skipping || equals == std::string_view::npos) continue;
    std::string key = section + "/" + upper(Trim(line.substr(0, equals)));
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (!seen) entries.emplace_back(std::move(key), Trim(line.substr(equals + 1)));
  }
  return entries;
}

}  // namespace

Problem ReadGameIni(const std::filesystem::path& root, Side side, std::optional<std::string>& out) {
  out.reset();
  const std::filesystem::path path = FoundAsWindows(root / PathFromUtf8(kGameIniName)).make_preferred();
  auto refuse = [&](std::string reason) {
    return Problem(ProblemCode::kGameIniUnreadable, side, PathToUtf8(path), {}, {}, std::move(reason));
  };
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) return refuse(error.message());
  if (status.type() == std::filesystem::file_type::directory) return refuse("it is a folder");
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (file == nullptr) return refuse(ErrnoText(errno));
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int readError = errno;
  std::fclose(file);
  if (failed) return refuse(ErrnoText(readError));
  out = std::move(bytes);
  return {};
}

IniText DecodeIni(std::string_view file) {
  IniText out;
  if (file.starts_with(kUtf8Mark)) {
    out.encoding = IniEncoding::kUtf8;
    out.text = file.substr(kUtf8Mark.size());
    return out;
  }
  const bool le = file.starts_with(kUtf16LeMark), be = file.starts_with(kUtf16BeMark);
  if (!le && !be) {
    out.text = file;
    return out;
  }
  out.encoding = le ? IniEncoding::kUtf16Le : IniEncoding::kUtf16Be;
  std::u16string units;
  for (size_t i = 2; i + 1 < file.size(); i += 2) {
    const auto first = static_cast<unsigned char>(file[i]), second = static_cast<unsigned char>(file[i + 1]);
    units += static_cast<char16_t>(le ? first | second << 8 : first << 8 | second);
  }
  (void)AppendUtf8(units, out.text, true);
  return out;
}

std::string EncodeIni(const IniText& text) {
  switch (text.encoding) {
    case IniEncoding::kPlain:
      return text.text;
    case IniEncoding::kUtf8:
      return std::string(kUtf8Mark) + text.text;
    case IniEncoding::kUtf16Le:
    case IniEncoding::kUtf16Be:
      break;
  }
  const bool le = text.encoding == IniEncoding::kUtf16Le;
  std::u16string units;
  (void)AppendUtf16(text.text, units);  // UTF-8 that DecodeIni made, or a caller's ASCII
  std::string out(le ? kUtf16LeMark : kUtf16BeMark);
  for (const char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out += le ? low : high;
    out += le ? high : low;
  }
  return out;
}

std::vector<std::string> ChangedIniKeys(std::string_view beforeFile, std::string_view afterFile) {
  const IniText before = DecodeIni(beforeFile), after = DecodeIni(afterFile);
  const auto a = IniEntries(before.text), b = IniEntries(after.text);
  auto valueIn = [](const auto& entries, const std::string& key) -> std::optional<std::string_view> {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  // As IniEntries names it; the section and key are written upper-case.
  const std::string version = std::string(kGameIniSection) + "/" + std::string(kGameIniKey);
  std::vector<std::string> changed;
  for (const auto& [key, value] : b) {
    if (key != version && valueIn(a, key) != value) changed.push_back(key);
  }
  for (const auto& [key, value] : a) {
    if (key != version && !valueIn(b, key)) changed.push_back(key);
  }
  return changed;
}

std::optional<std::wstring> FindIniValue(std::string_view file, std::string_view section,
                                         std::string_view key) {
  const IniText text = DecodeIni(file);
  const std::string_view ini = text.text;
  const std::vector<Line> lines = SplitLines(ini);
  const Found found = Find(ini, lines, section, key);
  if (!found.key) return std::nullopt;
  std::string_view value = found.key->value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::wstring wide;
  std::u16string units;
  if (text.encoding != IniEncoding::kPlain && AppendUtf16(value, units)) {
    for (const char16_t unit : units) wide += static_cast<wchar_t>(unit);
  } else {
    for (const char c : value) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return wide;
}

PackedVersion InstalledVersion(const std::optional<std::string>& ini) {
  std::wstring value(kDefaultVersionValue);
  if (ini) {
    if (auto found = FindIniValue(*ini, kGameIniSection, kGameIniKey)) value = std::move(*found);
  }
  if (value.size() > kVersionValueMaxChars) value.resize(kVersionValueMaxChars);
  return ParseInstalledVersionValue(value);
}

std::string WrittenInstalledVersion(const std::optional<std::string>& ini, PackedVersion& out) {
  out = InstalledVersion(ini);
  if (!ini) return "";
  const std::optional<std::wstring> value = FindIniValue(*ini, kGameIniSection, kGameIniKey);
  if (!value) return "";
  std::string narrow;
  for (const wchar_t c : *value) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  PackedVersion written = 0;
  if (!ParseDottedVersion(narrow, written).empty() || written != out) {
    return std::string(kGameIniKey) + "=" + narrow + " is not a version A.B.C.D (the installer reads it as " +
           VersionText(out) + ")";
  }
  return "";
}

std::string WithTargetVersion(std::string_view file, PackedVersion target) {
  IniText text = DecodeIni(file);
  const std::string_view ini = text.text;
  const std::string entry = std::string(kGameIniKey) + "=" + VersionText(target);
  const std::vector<Line> lines = SplitLines(ini);
  const Found found = Find(ini, lines, kGameIniSection, kGameIniKey);
  std::string out(ini);
  if (found.key) {
    const Line& line = lines[found.key->line];
    out.replace(line.start, line.end - line.start, entry);
  } else if (found.section) {
    const Line& last = lines[found.sectionEnd - 1];
    std::string insert = entry + "\r\n";
    if (last.next == last.end) insert = "\r\n" + insert;  // the file's last line, with no end
    out.insert(last.next, insert);
  } else {
    if (!lines.empty() && lines.back().next == lines.back().end) out += "\r\n";
    out += "[" + std::string(kGameIniSection) + "]\r\n" + entry + "\r\n";
  }
  text.text = std::move(out);
  return EncodeIni(text);
}

}  // namespace qpatch::authoring
