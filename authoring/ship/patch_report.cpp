#include "authoring/ship/patch_report.h"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>

#include "authoring/ship/pack.h"
#include "authoring/system/sha256.h"
#include "authoring/system/work_pool.h"
#include "format/patch_folder.h"
#include "format/utf16.h"
#include "patch/install_space.h"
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

// The size a file has before the install, as far as the patch tells: a
// file first written in place reaches at least its runs' end; one sent
// whole is taken to be new.
bool RunsEnd(const char16_t* name, uint64_t* size, void* context) {
  const auto& ends = *static_cast<const std::unordered_map<std::u16string, uint64_t>*>(context);
  const auto it = ends.find(name);
  if (it == ends.end()) return false;
  *size = it->second;
  return true;
}

InstallFacts SumInstall(const Source& source, const InspectReport& report) {
  InstallFacts facts;
  std::unordered_map<std::u16string, uint64_t> ends;
  for (const FileReport& f : report.files) {
    for (const FileRun& run : f.runs) facts.installBytes += run.length;
    if (f.whole) {
      facts.installBytes += f.newSize;
      continue;
    }
    std::u16string name;
    if (AppendUtf16(f.name, name)) ends[name] = f.newSize;
  }
  InstallSpace space(RunsEnd, &ends, 1);
  for (size_t i = 0; i < report.payloads.size(); ++i) {
    facts.payloadBytes += report.payloads[i].size;
    facts.records += report.payloads[i].verdict.records;
    const std::span<const uint8_t> bytes = source.payloads[i].bytes;
    (void)space.AddPayload(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  facts.freeSpace = space.peak();
  return facts;
}

InspectReport Judge(const Source& source, bool decodeEveryBlock, Jobs threads) {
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
  request.listRecords = true;
  request.doneWith = pe::ReleaseMappedPages;
  request.threads = threads;
  // An installer's checksum is a pass over all of it, letting the pages go
  // behind it; whether it matches decides whether the blocks are decoded.
  const bool isImage = !source.image.empty();
  // Its SHA-256 is a second such pass, beside it.
  if (isImage) {
    (void)RunOrdered(
        2, {2, 2},
        [&](size_t job, size_t) {
          if (job == 0) {
            report.checksum = pe::ReadImageChecksum(source.image, pe::ReleaseMappedPages);
          } else {
            report.imageSha256 = Sha256Hex(source.image, pe::ReleaseMappedPages);
          }
          return Problem();
        },
        [](size_t) { return true; });
  }
  request.decodeBlocks = JudgeDecodesBlocks({.installer = !source.isFolder,
                                             .digests = source.digests.has_value(),
                                             .checksum = report.checksum.state,
                                             .everyBlock = decodeEveryBlock});
  PatchVerdict verdict = JudgePatch(request);
  if (isImage) {
    report.isImage = true;
    report.imageSize = source.image.size();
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
  report.files = ListFiles(report.payloads);
  report.install = SumInstall(source, report);
  report.problems.insert(report.problems.end(), verdict.problems.begin(), verdict.problems.end());
  report.warnings = std::move(verdict.warnings);
  return report;
}

}  // namespace

std::vector<FileReport> ListFiles(const std::vector<PayloadReport>& payloads) {
  std::vector<FileReport> files;
  std::unordered_map<std::string, size_t> byName;
  for (const PayloadReport& payload : payloads) {
    const auto& facts = payload.verdict.recordFacts;
    const size_t read = std::min<size_t>(facts.size(), payload.verdict.records);
    for (size_t i = 0; i < read; ++i) {
      const RecordFacts& r = facts[i];
      const auto [it, added] = byName.try_emplace(r.name, files.size());
      if (added) {
        files.push_back({});
        files.back().name = r.name;
        files.back().whole = r.kind != RECORD_IN_PLACE;
      }
      FileReport& f = files[it->second];
      f.bytes += r.headerBytes + r.dataSize;
      f.headerBytes += r.headerBytes;
      ++f.records;
      if (r.kind != RECORD_IN_PLACE) {
        f.newSize = r.newSize;
        f.newSizeKnown = true;
        f.runs.clear();
      } else {
        f.runs.push_back({r.offset, r.dataSize});
        if (!f.newSizeKnown || f.whole) f.newSize = std::max(f.newSize, r.offset + r.dataSize);
      }
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const FileReport& a, const FileReport& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
  });
  return files;
}

InspectResult Inspect(const fs::path& path, bool decodeEveryBlock, Jobs threads) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  Source source;
  InspectResult result;
  result.problem = folder ? ReadFolder(path, source) : ReadInstaller(path, source);
  if (result.problem.empty()) result.report = Judge(source, decodeEveryBlock, threads);
  return result;
}

}  // namespace qpatch::authoring
