// The "VERSION" values of Bin\game.ini that every reader of the installed
// version must agree on: the portable reader natively, the installer's
// GetPrivateProfileStringW read under Wine, and qpatch's game.ini reader.
// Each row is a game.ini as it lies on disk, the value the private-profile
// read returns from it, and the version that value stands for.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "format/version.h"

namespace qpatch::testing {

struct VersionValueRow {
  const char* name;
  std::optional<std::string> ini;  // the file's bytes; none: no Bin\game.ini
  std::wstring value;              // what GetPrivateProfileStringW returns
  PackedVersion expected;
};

inline std::vector<VersionValueRow> VersionValueRows() {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  auto ini = [](const std::string& value) { return "[GAME]\r\nVERSION=" + value + "\r\n"; };
  // 128 characters, of which 127 are read: the ".7" loses its digit.
  const std::string longValue = "1.0." + std::string(122, '0') + ".7";
  std::wstring cut(longValue.begin(), longValue.end());
  cut.resize(kVersionValueMaxChars);
  return {
      {"four parts", ini("1.0.1.3"), L"1.0.1.3", PackVersion(1, 0, 1, 3)},
      {"no file", std::nullopt, L"1.0.0.0", PackVersion(1, 0, 0, 0)},
      {"no section", "[OTHER]\r\nVERSION=2.0.0.0\r\n", L"1.0.0.0", PackVersion(1, 0, 0, 0)},
      {"no key", "[GAME]\r\nLANGUAGE=zh\r\n", L"1.0.0.0", PackVersion(1, 0, 0, 0)},
      {"empty value", ini(""), L"", 0},
      {"two parts", ini("1.5"), L"1.5", PackVersion(1, 5, 0, 0)},
      {"fifth part ignored", ini("1.0.0.0.7"), L"1.0.0.0.7", PackVersion(1, 0, 0, 0)},
      {"blank and a word after the fourth", ini("1.0.0.3 word"), L"1.0.0.3 word",
       PackVersion(1, 0, 0, 3)},
      {"word right after the digits", ini("1.0.0.3word"), L"1.0.0.3word", PackVersion(1, 0, 0, 3)},
      {"trailing dot", ini("1."), L"1.", PackVersion(1, 0, 0, 0)},
      {"empty field", ini("1..2"), L"1..2", PackVersion(1, 0, 2, 0)},
      {"white space and signs inside", ini("1.\t+2. -0.3"), L"1.\t+2. -0.3", PackVersion(1, 2, 0, 3)},
      {"no digits", ini("v1.0.0.0"), L"v1.0.0.0", 0},
      {"base 10 only", ini("0x10.0.0.0"), L"0x10.0.0.0", 0},
      {"negative first part", ini("-1.0.0.0"), L"-1.0.0.0", 0xFF000000},
      {"negative last part", ini("1.0.0.-1"), L"1.0.0.-1", 0x00FFFFFF},
      {"part of 256 carries", ini("1.0.0.256"), L"1.0.0.256", PackVersion(1, 0, 1, 0)},
      {"huge part saturates high", ini("99999999999.0.0.0"), L"99999999999.0.0.0",
       PackVersion(kMax, 0, 0, 0)},
      {"huge negative part saturates low", ini("1.-99999999999.0.0"), L"1.-99999999999.0.0",
       PackVersion(1, kMin, 0, 0)},
      {"blanks around key and value", "[GAME]\r\nVERSION =  1.2.0.0  \r\n", L"1.2.0.0",
       PackVersion(1, 2, 0, 0)},
      {"section and key in any case", "[game]\r\nversion=1.2\r\n", L"1.2", PackVersion(1, 2, 0, 0)},
      {"enclosing quotes", ini("\"1.2\""), L"1.2", PackVersion(1, 2, 0, 0)},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[GAME]\r\nVERSION=1.0.0.7\r\n", L"1.0.0.7",
       PackVersion(1, 0, 0, 7)},
      {"line feeds, other sections first", "[A]\nVERSION=9.9.9.9\n[GAME]\nX=1\nVERSION=1.0.0.7\n",
       L"1.0.0.7", PackVersion(1, 0, 0, 7)},
      {"value cut at 127 characters", ini(longValue), cut, PackVersion(1, 0, 0, 0)},
  };
}

}  // namespace qpatch::testing
