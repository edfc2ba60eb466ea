// Fuzz target: the "VERSION" value of Bin\game.ini, ParseInstalledVersionValue,
// over arbitrary UTF-16 units (the input's bytes, little-endian pairs), as
// GetPrivateProfileStringW may hand them over.
//
// Oracle:
// - No crash or undefined behaviour, whatever the units (signs, blanks,
//   huge numbers that saturate, units beyond ASCII).
// - Fields after the fourth are ignored: the value cut just before its
//   fourth "." reads the same.
// - The result, written out as "a.b.c.d", reads back as itself.
//
// Accepted: a value that reads as it shows: it has a first field, and each
// of its first four fields starts with an ASCII digit and reads as 0..255
// (no sign, blank, saturation or carry into the part above).
#include <cstdint>
#include <cwchar>
#include <string>

#include "format/version.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  std::wstring value;
  for (size_t i = 0; i + 1 < size; i += 2) {
    value.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  }
  const PackedVersion version = ParseInstalledVersionValue(value);

  size_t dot = std::wstring::npos;
  for (int fields = 0; fields < 4; ++fields) {
    dot = value.find(L'.', dot == std::wstring::npos ? 0 : dot + 1);
    if (dot == std::wstring::npos) break;
  }
  if (dot != std::wstring::npos) {
    Check(ParseInstalledVersionValue(std::wstring_view(value).substr(0, dot)) == version,
          "a field after the fourth changed the version");
  }

  const VersionParts p = UnpackVersion(version);
  const std::wstring canonical = std::to_wstring(p.a) + L"." + std::to_wstring(p.b) + L"." +
                                 std::to_wstring(p.c) + L"." + std::to_wstring(p.d);
  Check(ParseInstalledVersionValue(canonical) == version, "the canonical form reads otherwise");

  bool plain = !value.empty();
  size_t at = 0;
  for (int field = 0; field < 4 && plain && at <= value.size(); ++field) {
    uint32_t part = 0;
    const size_t start = at;
    while (at < value.size() && value[at] >= L'0' && value[at] <= L'9' && part <= 255) {
      part = part * 10 + static_cast<uint32_t>(value[at] - L'0');
      ++at;
    }
    plain = at > start && part <= 255;
    at = value.find(L'.', at);
    if (at == std::wstring::npos) break;
    ++at;
  }
  return ReportOutcome(plain);
}
