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
#include <cstdint>
#include <cwchar>
#include <string>

#include "fuzz/fuzz_alloc.h"
#include "format/version.h"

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
  return 0;
}
