// qpatch inspect's reading: an installer (read as unpack reads it) or a
// patch folder (through the one reading of the folder layout), judged as
// pack and verify judge it, the payloads' records walked as the applier
// reads them and nothing applied. The report is values and owns them all.
// Threading: called from one thread; the judge may decode blocks on the
// work pool. An
// installer is mapped and its pages let go behind each pass, so memory
// does not grow with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/file_io.h"
#include "authoring/patch_check.h"
#include "format/config.h"
#include "pe/image_checksum.h"

namespace qpatch::authoring {

struct PayloadReport {
  std::string name;        // its name in a patch folder: payload-1601.bin, ...
  uint32_t id = 0;         // its resource id
  size_t size = 0;
  PayloadVerdict verdict;  // the judge's: records, damage and digest
};

// Further facts about an installer go here as fields of their own.
struct InspectReport {
  const char* kind = "";  // "installer" or "patch folder"
  bool isImage = false;   // an installer: the two facts below are about its file
  pe::ImageChecksum checksum{};
  uint32_t certificateBytes = 0;  // 0: not signed
  bool hasConfig = false;
  PatchConfigFields config;
  std::string description;
  uint32_t configSize = 0;
  std::string configSha256;
  std::vector<PayloadReport> payloads;  // from 1601 on
  std::vector<Problem> problems;   // none: the patch is whole
  std::vector<Problem> warnings;
};

// error is set (and report empty) when path reads as neither an installer
// nor a patch folder.
struct InspectResult {
  Problem error;
  InspectReport report;
};

// With decodeEveryBlock, every block of every image is decoded; otherwise
// only where nothing vouches for the bytes (JudgeDecodesBlocks), which for
// an installer is known once its checksum is summed, before the judge runs.
[[nodiscard]] InspectResult Inspect(const fs::path& path, bool decodeEveryBlock = false);

}  // namespace qpatch::authoring
