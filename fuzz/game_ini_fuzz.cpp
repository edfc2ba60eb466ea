// Fuzz target: Bin/game.ini as the authoring side reads and writes it
// (authoring/ship/game_ini.h): the installed version found in arbitrary bytes, and
// the target version written into them.
//
// Oracle:
// - FindIniValue, InstalledVersion and WithTargetVersion never crash.
// - After WithTargetVersion(ini, target), InstalledVersion reads target:
//   what verify writes is what the installer would read next time.
// - Writing the same target again changes nothing.
// - The write changes one line at most: of the text as decoded, the part it
//   drops (between the longest common prefix and suffix) holds no line end.
//
// Accepted: section GAME holds a VERSION key.
//
// Input: 4 bytes, the target version (little-endian), then the file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "authoring/ship/game_ini.h"
#include "format/little_endian.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"

namespace {

void CheckOneLineChanged(const std::string& ini, const std::string& written) {
  const size_t most = std::min(ini.size(), written.size());
  size_t prefix = 0;
  while (prefix < most && ini[prefix] == written[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < most - prefix && ini[ini.size() - 1 - suffix] == written[written.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view dropped = std::string_view(ini).substr(prefix, ini.size() - prefix - suffix);
  qpatch::fuzz::Check(dropped.find_first_of("\r\n") == std::string_view::npos,
                      "the write changed more than one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  using namespace qpatch::authoring;
  if (size < 4) return ReportOutcome(false);
  const PackedVersion target = LoadLe32(data);
  const std::string ini(reinterpret_cast<const char*>(data) + 4, size - 4);
  ReportOutcome(FindIniValue(ini, kGameIniSection, kGameIniKey).has_value());
  (void)InstalledVersion(ini);

  const std::string written = WithTargetVersion(ini, target);
  Check(InstalledVersion(written) == target, "the version written reads back otherwise");
  Check(WithTargetVersion(written, target) == written, "writing the same version again changed the file");

  // Compared as text: a UTF-16 file is written back as UTF-16.
  const std::string before = DecodeIni(ini).text, after = DecodeIni(written).text;
  Check(DecodeIni(ini).encoding == DecodeIni(written).encoding, "the write changed the file's encoding");
  CheckOneLineChanged(before, after);
  return 0;
}
