// qpatch inspect's reading: an installer or a patch folder, read as every
// command reads a patch (authoring/ship/patch_source.h) and judged as pack
// and verify judge it, the payloads' records walked as the applier reads
// them and nothing applied. The report is values and owns them all.
// Threading: called from one thread; the judge may decode blocks on the
// work pool. An
// installer is mapped and its pages let go behind each pass, so memory
// does not grow with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_source.h"
#include "authoring/system/file_io.h"
#include "format/config.h"
#include "pe/image_checksum.h"

namespace qpatch::authoring {

struct PayloadReport {
  std::string name;        // its name in a patch folder: payload-1601.bin, ...
  uint32_t id = 0;         // its resource id
  size_t size = 0;
  PayloadVerdict verdict;  // the judge's: records, damage and digest
};

// One stretch a record writes in place.
struct FileRun {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One file of the patch, its records taken together.
struct FileReport {
  std::string name;
  bool whole = false;         // its first record recreates it whole
  uint64_t bytes = 0;         // its records' bytes in the payloads, headers included
  uint64_t headerBytes = 0;   // of those, the records' headers
  uint64_t newSize = 0;       // whole: the size its image decodes to; in place: the runs' end
  bool newSizeKnown = false;  // false in place: the patch does not say how long the file is
  uint32_t records = 0;
  std::vector<FileRun> runs;  // its in-place records, in stored order
};

// The patch's files from the records the judge read (recordFacts), largest
// bytes first, then by name.
std::vector<FileReport> ListFiles(const std::vector<PayloadReport>& payloads);

// What an install of the patch writes and needs.
struct InstallFacts {
  uint64_t payloadBytes = 0;  // all payloads' bytes
  uint64_t installBytes = 0;  // whole files' sizes and the bytes written in place
  uint64_t freeSpace = 0;     // the install's peak, files sent whole taken as new and those in
                              // place as reaching their runs' end today
  uint64_t records = 0;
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
  std::vector<FileReport> files;        // ListFiles(payloads)
  InstallFacts install;
  uint64_t imageSize = 0;          // an installer's bytes
  std::string imageSha256;         // and their SHA-256
  std::vector<Problem> problems;   // none: the patch is whole
  std::vector<Problem> warnings;
};

// error is set (and report empty) when path reads as neither an installer
// nor a patch folder.
struct InspectResult {
  Problem problem;
  InspectReport report;
};

// The report on source, opened by the caller. With decodeEveryBlock, every
// block of every image is decoded; otherwise only where nothing vouches for
// the bytes (PatchSource::Request), which for an installer is known once its
// checksum is summed, before the judge runs. threads: the judge's
// decoders; the report never depends on it.
[[nodiscard]] InspectReport Inspect(PatchSource& source, bool decodeEveryBlock = false, Jobs threads = {});

// The same of the patch at path (OpenPatchSource), or the problem of a path
// that reads as neither: kPatchFolderUnreadable, or kNotAnInstaller with
// why the file is no installer that carries a patch.
[[nodiscard]] InspectResult Inspect(const fs::path& path, bool decodeEveryBlock = false, Jobs threads = {});

}  // namespace qpatch::authoring
