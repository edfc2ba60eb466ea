#include "authoring/patch_report.h"

#include <optional>
#include <span>
#include <system_error>

#include "authoring/pack.h"
#include "authoring/work_pool.h"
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

Problem ReadInstaller(const fs::path& path, Source& source) {
  source.kind = "installer";
  CarriedPatch& patch = source.carried;
  // Mapped, not read: the passes over it let its pages go as they go.
  if (std::string error = pe::MapImage(path, source.mapped, patch.image); !error.empty()) {
    return Problem(ProblemCode::kNotAnInstaller, Side::kNone, {}, std::move(error));
  }
  source.image = source.mapped.bytes();
  if (std::string error = FindCarriedPatch(source.image, patch); !error.empty()) {
    return Problem(ProblemCode::kNotAnInstaller, Side::kNone, {}, std::move(error));
  }
  source.hasConfig = patch.hasConfig;
  if (patch.hasConfig) source.config = {kConfigFileName, kConfigResourceId, patch.config};
  for (size_t i = 0; i < patch.payloads.size(); ++i) {
    const auto id = static_cast<uint32_t>(kFirstPayloadId + i);
    source.payloads.push_back({PayloadFileName(id), id, patch.payloads[i]});
  }
  source.stray = patch.stray;
  return {};
}

Problem ReadFolder(const fs::path& dir, Source& source) {
  source.kind = "patch folder";
  source.isFolder = true;
  FolderBytes& bytes = source.folder;
  if (std::string error = ReadFolderBytes(dir, bytes); !error.empty()) {
    return Problem(ProblemCode::kPatchFolderUnreadable, Side::kNone, {}, std::move(error));
  }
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

InspectReport Judge(const Source& source, int threads) {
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
  // Where nothing vouches for the bytes (an installer, which pack --no-check
  // may have made from anything; a folder without SHA256SUMS), every block
  // is decoded, as pack decodes them, so that the two agree.
  request.decodeBlocks = !source.isFolder || !source.digests;
  request.doneWith = pe::ReleaseMappedPages;
  request.threads = threads;
  // An installer's checksum is a pass over all of it, beside the judge's
  // digests of its payloads, each letting the pages go behind it.
  PatchVerdict verdict;
  const bool isImage = !source.image.empty();
  (void)RunOrdered(
      isImage ? 2 : 1, {2, 2},
      [&](size_t job, size_t) {
        if (job == 0) {
          verdict = JudgePatch(request);
        } else {
          report.checksum = pe::ReadImageChecksum(source.image, pe::ReleaseMappedPages);
        }
        return Problem();
      },
      [](size_t) { return true; });
  if (isImage) {
    report.isImage = true;
    report.certificateBytes = source.carried.image.certificateSize;
    if (Problem p = ChecksumProblem(report.checksum); !p.empty()) report.problems.push_back(std::move(p));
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

InspectResult Inspect(const fs::path& path, int threads) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  Source source;
  InspectResult result;
  result.problem = folder ? ReadFolder(path, source) : ReadInstaller(path, source);
  if (result.problem.empty()) result.report = Judge(source, threads);
  return result;
}

}  // namespace qpatch::authoring
