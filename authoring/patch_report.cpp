#include "authoring/patch_report.h"

#include <optional>
#include <span>
#include <system_error>

#include "authoring/pack.h"
#include "format/patch_folder.h"
#include "pe/image_checksum.h"
#include "pe/image_file.h"
#include "pe/image_reader.h"

namespace qpatch::authoring {
namespace {

// One file of the patch, as a folder holds it or an installer carries it.
struct PatchFile {
  std::string name;  // its name in a patch folder: config.txt, payload-1601.bin, ...
  uint32_t id = 0;   // its resource id
  std::span<const uint8_t> bytes;
};

// What inspect reads before it judges anything. The bytes belong to image
// (an installer) or to folder (a folder's files).
struct Source {
  const char* kind = "";  // "installer" or "patch folder"
  bool hasConfig = false;
  PatchFile config;
  std::vector<PatchFile> payloads;       // from 1601 on, without a gap
  std::vector<std::string> stray;   // carried but never read by the installer
  pe::MappedFile mapped;            // an installer's bytes
  std::span<const uint8_t> image;   // and all of them
  CarriedPatch carried;             // an installer's: its spans point into mapped
  FolderBytes folder;               // a folder's: owns its bytes
  bool isFolder = false;
  std::optional<std::string> digests;  // a folder's SHA256SUMS
};

std::string ReadInstaller(const fs::path& path, Source& source) {
  source.kind = "installer";
  CarriedPatch& patch = source.carried;
  // Mapped, not read: the passes over it let its pages go as they go.
  if (std::string error = pe::MapImage(path, source.mapped, patch.image); !error.empty()) return error;
  source.image = source.mapped.bytes();
  if (std::string error = FindCarriedPatch(source.image, patch); !error.empty()) return error;
  source.hasConfig = patch.hasConfig;
  if (patch.hasConfig) source.config = {kConfigFileName, kConfigResourceId, patch.config};
  for (size_t i = 0; i < patch.payloads.size(); ++i) {
    const auto id = static_cast<uint32_t>(kFirstPayloadId + i);
    source.payloads.push_back({PayloadFileName(id), id, patch.payloads[i]});
  }
  source.stray = patch.stray;
  return {};
}

std::string ReadFolder(const fs::path& dir, Source& source) {
  source.kind = "patch folder";
  source.isFolder = true;
  FolderBytes& bytes = source.folder;
  if (std::string error = ReadFolderBytes(dir, bytes); !error.empty()) return error;
  source.digests = bytes.digests;
  source.hasConfig = true;
  source.config = {kConfigFileName, kConfigResourceId,
                   {reinterpret_cast<const uint8_t*>(bytes.config.data()), bytes.config.size()}};
  for (size_t i = 0; i < bytes.payloads.size(); ++i) {
    const auto id = static_cast<uint32_t>(kFirstPayloadId + i);
    source.payloads.push_back({PayloadFileName(id), id, {bytes.payloads[i]->data(), bytes.payloads[i]->size()}});
  }
  return {};
}

InspectReport Judge(const Source& source, bool decodeEveryBlock) {
  InspectReport report;
  report.kind = source.kind;
  report.hasConfig = source.hasConfig;
  JudgeRequest request;
  if (source.hasConfig) request.config = source.config.bytes;
  for (const PatchFile& part : source.payloads) request.payloads.push_back(part.bytes);
  request.stray = source.stray;
  request.digests = source.digests;
  request.digestsExpected = source.isFolder;
  request.hash = true;
  request.doneWith = pe::ReleaseMappedPages;
  // An installer's checksum is a pass over all of it, letting the pages go
  // behind it; whether it matches decides whether the blocks are decoded.
  const bool isImage = !source.image.empty();
  if (isImage) report.checksum = pe::ReadImageChecksum(source.image, pe::ReleaseMappedPages);
  request.decodeBlocks = JudgeDecodesBlocks({.installer = !source.isFolder,
                                             .digests = source.digests.has_value(),
                                             .checksum = report.checksum.state,
                                             .everyBlock = decodeEveryBlock});
  PatchVerdict verdict = JudgePatch(request);
  if (isImage) {
    report.isImage = true;
    report.certificateBytes = source.carried.image.certificateSize;
    if (std::string p = ChecksumProblem(report.checksum); !p.empty()) report.problems.push_back(PatchFileProblem(ProblemCode::kChecksumProblem, kInstallerLabel, p));
  }
  if (source.hasConfig) {
    const std::string text(reinterpret_cast<const char*>(source.config.bytes.data()),
                           source.config.bytes.size());
    report.config = ParsePatchConfigFields(text);
    report.description = text.substr(report.config.descriptionOffset);
    report.configSize = static_cast<uint32_t>(source.config.bytes.size());
    report.configSha256 = verdict.configSha256;
  }
  for (size_t i = 0; i < source.payloads.size(); ++i) {
    const PatchFile& part = source.payloads[i];
    report.payloads.push_back({part.name, part.id, part.bytes.size(), std::move(verdict.payloads[i])});
  }
  report.problems.insert(report.problems.end(), verdict.problems.begin(), verdict.problems.end());
  report.warnings = std::move(verdict.warnings);
  return report;
}

}  // namespace

InspectResult Inspect(const fs::path& path, bool decodeEveryBlock) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  Source source;
  InspectResult result;
  result.error = folder ? ReadFolder(path, source) : ReadInstaller(path, source);
  if (result.error.empty()) result.report = Judge(source, decodeEveryBlock);
  return result;
}

}  // namespace qpatch::authoring
