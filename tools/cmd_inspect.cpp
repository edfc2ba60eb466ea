// qpatch inspect PATH [--json]: which patch an installer or a patch folder
// carries, and whether the installer would get all of it; for an installer
// also whether its file is still the one packed (the image checksum the
// installer checks at start-up) and whether it is signed. An installer is
// read as unpack reads it (ReadCarriedPatch), a folder through the one
// reading of the patch folder layout; the payloads' records are walked as the
// applier reads them, and nothing is applied.
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "authoring/exit_codes.h"
#include "authoring/file_io.h"
#include "authoring/pack.h"
#include "authoring/patch_check.h"
#include "authoring/platform.h"
#include "authoring/record_text.h"
#include "format/config.h"
#include "format/patch_folder.h"
#include "pe/image_checksum.h"
#include "pe/image_reader.h"
#include "tools/command.h"

namespace qpatch::tools {
namespace {

// One file of the patch, as a folder holds it or an installer carries it.
struct Part {
  std::string name;  // its name in a patch folder: config.txt, payload-1601.bin, ...
  uint32_t id = 0;   // its resource id
  std::span<const uint8_t> bytes;
};

// What inspect reads before it judges anything. The bytes belong to image
// (an installer) or to folder (a folder's files).
struct Source {
  const char* kind = "";  // "installer" or "patch folder"
  bool hasConfig = false;
  Part config;
  std::vector<Part> payloads;       // from 1601 on, without a gap
  std::vector<std::string> stray;   // carried but never read by the installer
  CarriedPatch carried;             // an installer's: owns its bytes
  FolderBytes folder;               // a folder's: owns its bytes
  bool isFolder = false;
  std::optional<std::string> digests;  // a folder's SHA256SUMS
};

struct PayloadReport {
  const Part* part;
  PayloadVerdict verdict;  // the judge's: records, damage and digest
};

// What is printed, in text or in JSON. Further facts about an installer go
// here as fields of their own, each with its line in both printers.
struct Report {
  std::string path;
  const char* kind = "";
  bool isImage = false;  // an installer: the two facts below are about its file
  pe::ImageChecksum checksum{};
  uint32_t certificateBytes = 0;  // 0: not signed
  bool hasConfig = false;
  PatchConfigFields config;
  std::string description;
  uint32_t configSize = 0;
  std::string configSha256;
  std::vector<PayloadReport> payloads;
  std::vector<PatchProblem> problems;
  std::vector<PatchProblem> warnings;
};

std::string ReadInstaller(const fs::path& path, Source& source) {
  source.kind = "installer";
  CarriedPatch& patch = source.carried;
  if (std::string error = ReadCarriedPatch(path, patch); !error.empty()) return error;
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

// The names of the checksum's states, in text and in JSON.
const char* ChecksumStateName(pe::ChecksumState state) {
  switch (state) {
    case pe::ChecksumState::kMatches: return "matches";
    case pe::ChecksumState::kUnstamped: return "unstamped";
    case pe::ChecksumState::kMismatch: return "mismatch";
    case pe::ChecksumState::kNotAnImage: break;
  }
  return "not-an-image";
}

Report Judge(const std::string& path, const Source& source) {
  Report report;
  report.path = path;
  report.kind = source.kind;
  report.hasConfig = source.hasConfig;
  if (!source.carried.image.image.empty()) {
    const pe::Stub& image = source.carried.image;
    report.isImage = true;
    report.checksum = pe::ReadImageChecksum(image.image);
    report.certificateBytes = image.certificateSize;
    if (std::string p = ChecksumProblem(report.checksum); !p.empty()) report.problems.push_back({kInstallerPart, p});
  }
  JudgeRequest request;
  if (source.hasConfig) request.config = source.config.bytes;
  for (const Part& part : source.payloads) request.payloads.push_back(part.bytes);
  request.stray = source.stray;
  request.digests = source.digests;
  request.digestsExpected = source.isFolder;
  request.hash = true;
  // Where nothing vouches for the bytes (an installer, which pack --no-check
  // may have made from anything; a folder without SHA256SUMS), every block
  // is decoded, as pack decodes them, so that the two agree.
  request.decodeBlocks = !source.isFolder || !source.digests;
  PatchVerdict verdict = JudgePatch(request);
  if (source.hasConfig) {
    const std::string text(reinterpret_cast<const char*>(source.config.bytes.data()),
                           source.config.bytes.size());
    report.config = ParsePatchConfigFields(text);
    report.description = text.substr(report.config.descriptionOffset);
    report.configSize = static_cast<uint32_t>(source.config.bytes.size());
    report.configSha256 = verdict.configSha256;
  }
  for (size_t i = 0; i < source.payloads.size(); ++i) {
    report.payloads.push_back({&source.payloads[i], std::move(verdict.payloads[i])});
  }
  report.problems.insert(report.problems.end(), verdict.problems.begin(), verdict.problems.end());
  report.warnings = std::move(verdict.warnings);
  return report;
}

void PrintText(const Report& r) {
  std::printf("%s: %s\n", r.kind, r.path.c_str());
  if (r.isImage) {
    switch (r.checksum.state) {
      case pe::ChecksumState::kMatches:
        std::printf("image checksum: matches (%s)\n", Hex32(r.checksum.stored).c_str());
        break;
      case pe::ChecksumState::kUnstamped:
        std::printf("image checksum: not stamped (sum %s), so not checked\n",
                    Hex32(r.checksum.computed).c_str());
        break;
      default:
        std::printf("image checksum: DOES NOT MATCH (header %s, sum %s)\n",
                    Hex32(r.checksum.stored).c_str(), Hex32(r.checksum.computed).c_str());
        break;
    }
    if (r.certificateBytes != 0) {
      std::printf("signed: yes (%u bytes of certificates; osslsigncode verify checks them)\n",
                  r.certificateBytes);
    } else {
      std::printf("signed: no\n");
    }
  }
  if (r.hasConfig) {
    // The line qpatch build and verify print.
    std::printf("config: target %s, rule %s, base %s\n", VersionText(r.config.target).c_str(),
                RuleName(r.config.rule), VersionText(r.config.base).c_str());
    std::printf("description:\n");
    std::string line;
    for (const char c : r.description) {
      if (c == '\n') {
        std::printf("  %s\n", line.c_str());
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    if (!line.empty()) std::printf("  %s\n", line.c_str());
  }
  for (const PayloadReport& p : r.payloads) {
    std::printf("payload %u: %zu bytes, ", p.part->id, p.part->bytes.size());
    if (p.verdict.damage.empty()) {
      std::printf("%u record%s\n", p.verdict.records, p.verdict.records == 1 ? "" : "s");
    } else {
      std::printf("damaged after %u records: %s\n", p.verdict.records, p.verdict.damage.c_str());
    }
  }
  // The lines qpatch build prints, for sha256sum -c in the patch folder.
  std::printf("sha256:\n");
  if (r.hasConfig) std::printf("%s  %s\n", r.configSha256.c_str(), kConfigFileName);
  for (const PayloadReport& p : r.payloads) std::printf("%s  %s\n", p.verdict.sha256.c_str(), p.part->name.c_str());
  PrintProblems(stdout, "warning: ", r.warnings);
  PrintProblems(stdout, "problem: ", r.problems);
  std::printf("%s\n", r.problems.empty() ? "whole" : "damaged");
}

void PrintJson(const Report& r) {
  std::string line = "{\"path\":" + JsonString(r.path) + ",\"kind\":" + JsonString(r.kind);
  if (r.isImage) {
    line += ",\"checksum\":{\"state\":\"" + std::string(ChecksumStateName(r.checksum.state)) +
            "\",\"stored\":" + std::to_string(r.checksum.stored) +
            ",\"computed\":" + std::to_string(r.checksum.computed) + "},\"signed\":" +
            (r.certificateBytes != 0 ? "true" : "false") +
            ",\"certificate_bytes\":" + std::to_string(r.certificateBytes);
  } else {
    line += ",\"checksum\":null,\"signed\":null,\"certificate_bytes\":null";
  }
  line += ",\"config\":";
  if (r.hasConfig) {
    line += "{\"name\":" + JsonString(kConfigFileName) + ",\"id\":" + std::to_string(kConfigResourceId) +
            ",\"size\":" + std::to_string(r.configSize) + ",\"sha256\":\"" + r.configSha256 +
            "\",\"target\":\"" + VersionText(r.config.target) + "\",\"rule\":\"" +
            RuleName(r.config.rule) + "\",\"base\":\"" + VersionText(r.config.base) +
            "\",\"description\":" + JsonString(r.description) + "}";
  } else {
    line += "null";
  }
  line += ",\"payloads\":[";
  for (size_t i = 0; i < r.payloads.size(); ++i) {
    const PayloadReport& p = r.payloads[i];
    line += std::string(i ? "," : "") + "{\"name\":" + JsonString(p.part->name) +
            ",\"id\":" + std::to_string(p.part->id) + ",\"size\":" + std::to_string(p.part->bytes.size()) +
            ",\"sha256\":\"" + p.verdict.sha256 + "\",\"records\":" + std::to_string(p.verdict.records) +
            ",\"damage\":" + (p.verdict.damage.empty() ? std::string("null") : JsonString(p.verdict.damage)) + "}";
  }
  line += "],\"warnings\":[";
  for (size_t i = 0; i < r.warnings.size(); ++i) line += (i ? "," : "") + JsonString(ProblemText(r.warnings[i]));
  line += "],\"problems\":[";
  for (size_t i = 0; i < r.problems.size(); ++i) line += (i ? "," : "") + JsonString(ProblemText(r.problems[i]));
  line += std::string("],\"whole\":") + (r.problems.empty() ? "true" : "false") + "}";
  std::printf("%s\n", line.c_str());
}

int RunInspect(const std::string& path, bool json) {
  const fs::path native = PathFromUtf8(path);
  std::error_code ec;
  const bool folder = fs::is_directory(native, ec);
  Source source;
  if (std::string error = folder ? ReadFolder(native, source) : ReadInstaller(native, source);
      !error.empty()) {
    std::fprintf(stderr, "qpatch inspect: %s: %s\n", path.c_str(), error.c_str());
    if (json) {
      std::printf("{\"path\":%s,\"error\":%s,\"code\":%d}\n", JsonString(path).c_str(),
                  JsonString(error).c_str(), EXIT_INSPECT_UNREADABLE);
    }
    return EXIT_INSPECT_UNREADABLE;
  }
  const Report report = Judge(path, source);
  if (json) {
    PrintJson(report);
  } else {
    PrintText(report);
  }
  return report.problems.empty() ? EXIT_INSPECT_WHOLE : EXIT_INSPECT_DAMAGED;
}

}  // namespace

Command AddInspectCommand(CLI::App& parent) {
  struct Options {
    std::string path;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "inspect", "Show which patch an installer or a patch folder carries, and whether it is whole.");
  app->add_option("PATH", options->path, "An installer (.exe) or a patch folder")->required();
  app->add_flag("--json", options->json, "One JSON object");
  app->footer(
      "Prints, for an installer, whether its image checksum matches and whether it is "
      "signed; the configuration; per payload its id, size and record count; the "
      "SHA-256 lines of qpatch build; and every problem qpatch pack or verify would refuse "
      "(a folder's files against its SHA256SUMS; an installer's blocks, and those of a folder "
      "without SHA256SUMS, decoded). Exit codes: 0 whole, 1 PATH cannot be read as an "
      "installer or a patch folder, 2 damaged (a checksum that does not match, or a "
      "problem with the patch; each is printed), 64 usage error.");
  return {app, [options] { return RunInspect(options->path, options->json); }};
}

}  // namespace qpatch::tools
