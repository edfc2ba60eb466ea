/*
 * Builds the inspect report from an opened patch: JudgePatch walks the payloads, ListFiles groups
 * the records it read by file name, and SumInstall adds up what an install writes and needs. Each
 * step feeds the next, so the checksum is summed before the judge's request is made, and the
 * payload reports are filled before the files and the files before the install facts. The overload
 * taking a path opens the source first and reports why it could not.
 */
#include "authoring/ship/patch_report.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "authoring/ship/pack.h"
#include "authoring/ship/patch_source.h"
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

// The size a file has before the install, as far as the patch tells: a
// file first written in place reaches at least its runs' end; one sent
// whole is taken to be new.
bool RunsEnd(const char16_t* name, uint64_t* size, void* context) {
  const auto& ends = *static_cast<const std::unordered_map<std::u16string, uint64_t>*>(context);
  const auto it = ends.find(name);
  // No entry means the file was sent whole first or its name did not convert; size is then left
  // untouched.
  if (it == ends.end()) return false;
  *size = it->second;
  return true;
}

InstallFacts SumInstall(const PatchSource& source, const InspectReport& report) {
  InstallFacts facts;
  std::unordered_map<std::u16string, uint64_t> ends;
  for (const FileReport& f : report.files) {
    // A whole file's later in-place runs count on top of its size: 1000 bytes sent whole and then
    // a 50-byte run make 1050 bytes written.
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
    // Both payload lists share one index, because Inspect fills the report's from the source's in
    // order.
    const std::span<const uint8_t> bytes = source.payloads[i];
    (void)space.AddPayload(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  facts.freeSpace = space.peak();
  return facts;
}

}  // namespace

std::vector<FileReport> ListFiles(const std::vector<PayloadReport>& payloads) {
  std::vector<FileReport> files;
  std::unordered_map<std::string, size_t> byName;
  for (const PayloadReport& payload : payloads) {
    const auto& facts = payload.verdict.recordFacts;
    // recordFacts stays empty when the judge was not asked to list records, while the record count
    // still rises; the smaller of the two keeps the index in range.
    const size_t read = std::min<size_t>(facts.size(), payload.verdict.records);
    for (size_t i = 0; i < read; ++i) {
      const RecordFacts& r = facts[i];
      // The map holds an index, not a pointer, because push_back may move the reports. A new name
      // gets files.size(), the place its report takes just below.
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
        // A whole image replaces what earlier records wrote, so their runs no longer count; their
        // bytes in the payload still do.
        f.runs.clear();
      } else {
        f.runs.push_back({r.offset, r.dataSize});
        // Runs at 100 for 20 bytes and at 40 for 10 give 120, whatever their order. A file first
        // sent whole with 1000 bytes grows to 1020 by a run at 990 for 30.
        if (!f.newSizeKnown || f.whole) f.newSize = std::max(f.newSize, r.offset + r.dataSize);
      }
    }
  }
  // Names are unique here, so equal byte counts still give one fixed order.
  std::stable_sort(files.begin(), files.end(), [](const FileReport& a, const FileReport& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
  });
  return files;
}

InspectReport Inspect(PatchSource& source, bool decodeEveryBlock, Jobs threads) {
  InspectReport report;
  report.kind = source.installer ? "installer" : "patch folder";
  report.hasConfig = source.hasConfig;
  // An installer's checksum is a pass over all of it, letting the pages go
  // behind it; whether it matches decides whether the blocks are decoded.
  // Its SHA-256 is a second such pass, beside it.
  if (source.installer) {
    (void)RunOrdered(
        2, {2, 2},
        [&](size_t job, size_t) {
          // The two jobs write different fields of the report, so they need no lock.
          if (job == 0) {
            report.checksum = source.SumChecksum();
          } else {
            report.imageSha256 = Sha256Hex(source.image, pe::ReleaseMappedPages);
          }
          return Problem();
        },
        [](size_t) { return true; });
  }
  // Request weighs the checksum that SumChecksum stored in source, so it must follow the pass
  // above.
  JudgeRequest request = source.Request({.everyBlock = decodeEveryBlock});
  request.hash = true;
  request.listRecords = true;
  request.threads = threads;
  PatchVerdict verdict = JudgePatch(request);
  if (source.installer) {
    report.isImage = true;
    report.imageSize = source.image.size();
    report.certificateBytes = source.layout.certificateSize;
    // The judge's request carries no checksum, so its problem is added here, ahead of the judge's
    // own.
    if (Problem p = ChecksumProblem(report.checksum); !p.empty()) report.problems.push_back(std::move(p));
  }
  if (source.hasConfig) {
    const std::string& text = source.config;
    report.config = ParsePatchConfigFields(text);
    // The description runs from its offset to the end of the text; substr throws for an offset
    // beyond the end and gives an empty string for one at it.
    report.description = text.substr(report.config.descriptionOffset);
    report.configSize = static_cast<uint32_t>(text.size());
    report.configSha256 = verdict.configSha256;
  }
  for (size_t i = 0; i < source.payloads.size(); ++i) {
    const auto id = static_cast<uint32_t>(kFirstPayloadId + i);
    // The verdicts are moved out one by one, so from here on the records are reached through
    // report.payloads.
    report.payloads.push_back(
        {PayloadFileName(id), id, source.payloads[i].size(), std::move(verdict.payloads[i])});
  }
  report.files = ListFiles(report.payloads);
  report.install = SumInstall(source, report);
  report.problems.insert(report.problems.end(), verdict.problems.begin(), verdict.problems.end());
  report.warnings = std::move(verdict.warnings);
  return report;
}

InspectResult Inspect(const fs::path& path, bool decodeEveryBlock, Jobs threads) {
  PatchSource source;
  InspectResult result;
  result.problem = OpenPatchSource(path, source);
  // inspect names the path itself: an installer's problem is only why.
  if (result.problem.code == ProblemCode::kInstallerUnreadable) {
    result.problem = Problem(ProblemCode::kNotAnInstaller, Side::kNone, {}, std::move(result.problem.detail));
  }
  // The source and its mappings end with this call, which the report outlives because it owns its
  // values.
  if (result.problem.empty()) result.report = Inspect(source, decodeEveryBlock, threads);
  return result;
}

}  // namespace qpatch::authoring
