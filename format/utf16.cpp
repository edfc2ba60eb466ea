/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, and builds the path helpers on
 * that. AppendUtf8 joins surrogate pairs before PutUtf8 encodes them; AppendUtf16 decodes and
 * validates a whole sequence before it writes any of it. Both append, so text already in out
 * stays. On Windows the path helpers go through these two, while elsewhere the bytes pass
 * unchanged.
 */
#include "format/utf16.h"

#include <cstdint>

namespace qpatch {
namespace {

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Checks nothing itself: AppendUtf8 must pass a code point up to 0x10FFFF that is no surrogate.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void PutUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool AppendUtf8(std::u16string_view in, std::string& out, bool replaceInvalid) {
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // A high surrogate in the last unit, or before anything but a low one, falls to the next
    // branch; the unit after it is then judged on its own.
    if (IsHighSurrogate(c) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (!replaceInvalid) return false;
      c = 0xFFFD;
    }
    PutUtf8(c, out);
  }
  return true;
}

bool AppendUtf16(std::string_view in, std::u16string& out) {
  for (size_t i = 0; i < in.size();) {
    const auto lead = static_cast<uint8_t>(in[i]);
    int extra;
    char32_t c;
    // The smallest code point that needs this sequence length; a lower result is an overlong form.
    char32_t least;
    if (lead < 0x80) {
      extra = 0, c = lead, least = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
      // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
      return false;
    }
    // Needs the lead and all its continuation bytes, so the loop below stays inside in.
    if (in.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // The lead masks let through C0 80 (0, below 0x80), ED A0 80 (the surrogate D800) and F4 90 80
    // 80 (0x110000); this line refuses them.
    if (c < least || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) return false;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += 1 + extra;
  }
  return true;
}

#ifdef _WIN32
// wchar_t is UTF-16 on Windows: the native names go through the converters
// above rather than path's own, which throw.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
  std::u16string wide;
  // The units decoded before the bad sequence stay and the rest is dropped: "a", FF, "b" becomes
  // "a" and U+FFFD.
  if (!AppendUtf16(utf8, wide)) wide += u'\uFFFD';
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  // With replacement on, AppendUtf8 cannot return false, so its result is discarded.
  std::string out;
  (void)AppendUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), out,
                   true);
  return out;
}

bool GenericPathToUtf8(const std::filesystem::path& path, std::string& out) {
  const std::wstring wide = path.generic_wstring();
  // AppendUtf8 only appends, so the caller's earlier text would otherwise lead the name.
  out.clear();
  return AppendUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), out);
}
#else
// POSIX names are bytes, taken as UTF-8 as they are; whether they are is
// for the reader of the name to check.
std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

bool GenericPathToUtf8(const std::filesystem::path& path, std::string& out) {
  out = path.generic_string();
  return true;
}
#endif

}  // namespace qpatch
