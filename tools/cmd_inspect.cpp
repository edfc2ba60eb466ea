// qpatch inspect PATH [--json] [--decode]: which patch an installer or a patch folder
// carries, and whether the installer would get all of it; for an installer
// also whether its file is still the one packed (the image checksum the
// installer checks at start-up) and whether it is signed. Either is read as
// every command reads a patch (authoring's PatchSource); the payloads'
// records are walked as the applier reads them, and nothing is applied.
// Blocks are decoded where nothing vouches for them (PatchSource::Request),
// or with --decode.
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "authoring/ship/pack.h"
#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_report.h"
#include "authoring/ship/record_text.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "format/config.h"
#include "format/patch_folder.h"
#include "pe/image_checksum.h"
#include "pe/image_reader.h"
#include "tools/command.h"
#include "tools/json_output.h"

namespace qpatch::tools {
namespace {

// The names of the checksum's states, in text and in JSON.
const char* ChecksumStateName(pe::ChecksumState state) {
  // There is no default case, so a compiler that checks switches over enums can point out a state
  // added later. kNotAnImage leaves the switch for the return below, which also gives any value
  // outside the enum a name.
  switch (state) {
    case pe::ChecksumState::kMatches: return "matches";
    case pe::ChecksumState::kUnstamped: return "unstamped";
    case pe::ChecksumState::kMismatch: return "mismatch";
    case pe::ChecksumState::kNotAnImage: break;
  }
  return "not-an-image";
}

// Prints the report for a person, leaving out the parts that don't apply: the checksum and
// signature lines need an image, the configuration lines a config that was read. The last line is
// the verdict, which follows the same test as RunInspect's exit code.
void PrintText(const std::string& path, const InspectReport& r) {
  std::printf("%s: %s\n", r.kind, path.c_str());
  if (r.isImage) {
    switch (r.checksum.state) {
      case pe::ChecksumState::kMatches:
        std::printf("image checksum: matches (%s)\n", Hex32(r.checksum.stored).c_str());
        break;
      // An image without a stamp has no stored sum to compare with, so only the computed one is
      // shown.
      case pe::ChecksumState::kUnstamped:
        std::printf("image checksum: not stamped (sum %s), so not checked\n",
                    Hex32(r.checksum.computed).c_str());
        break;
      default:
        std::printf("image checksum: DOES NOT MATCH (header %s, sum %s)\n",
                    Hex32(r.checksum.stored).c_str(), Hex32(r.checksum.computed).c_str());
        break;
    }
    // Tells only that the file carries certificate data. The signature itself is not verified
    // here, which is why the line names a tool that does it.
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
    // Splits the description so that each of its lines can be indented. Carriage returns are
    // dropped, so "a\r\nb" and "a\nb" both print as two lines, a and b.
    std::string line;
    for (const char c : r.description) {
      if (c == '\n') {
        std::printf("  %s\n", line.c_str());
        line.clear();
      } else if (c != '\r') {
        line += c;
      }
    }
    // Prints a last line that has no line break after it. A description that ends in a line break
    // leaves nothing here, so no empty line is added.
    if (!line.empty()) std::printf("  %s\n", line.c_str());
  }
  for (const PayloadReport& p : r.payloads) {
    std::printf("payload %u: %zu bytes, ", p.id, p.size);
    // An empty damage text means that the payload's records were read without a fault. Otherwise
    // the count covers the records before the damage, not the whole payload.
    if (p.verdict.damage.empty()) {
      std::printf("%u record%s\n", p.verdict.records, p.verdict.records == 1 ? "" : "s");
    } else {
      std::printf("damaged after %u records: %s\n", p.verdict.records, p.verdict.damage.c_str());
    }
  }
  // The lines qpatch build prints, for sha256sum -c in the patch folder.
  std::vector<FileDigest> digests;
  // The configuration comes first, then the payloads in report order. Without a config there is no
  // digest to show, so its line is left out.
  if (r.hasConfig) digests.push_back({r.configSha256, kConfigFileName});
  for (const PayloadReport& p : r.payloads) digests.push_back({p.verdict.sha256, p.name});
  PrintDigests(digests);
  PrintProblems(stdout, "warning: ", r.warnings);
  PrintProblems(stdout, "problem: ", r.problems);
  // Warnings don't count here: a patch with warnings but no problems is still whole.
  std::printf("%s\n", r.problems.empty() ? "whole" : "damaged");
}

// Turns the per-file reports into the files array of PrintJson. Each run becomes a pair of offset
// and length, so a run of 16 bytes at offset 4096 is [4096, 16].
Json FilesJson(const std::vector<FileReport>& files) {
  Json out = Json::array();
  for (const FileReport& f : files) {
    Json runs = Json::array();
    for (const FileRun& run : f.runs) runs.push_back({run.offset, run.length});
    out.push_back({{"name", f.name},
                   {"kind", f.whole ? "whole" : "in-place"},
                   {"bytes", f.bytes},
                   {"header_bytes", f.headerBytes},
                   {"new_size", f.newSizeKnown ? Json(f.newSize) : Json()},
                   {"records", f.records},
                   {"runs", std::move(runs)}});
  }
  return out;
}

// Prints the whole report as one object on one line. Unlike the text form it keeps the keys that
// don't apply and sets them to null, so a script finds the same top-level keys for a folder and
// for an installer.
void PrintJson(const std::string& path, const InspectReport& r) {
  Json out = {{"path", path}, {"kind", r.kind}};
  if (r.isImage) {
    out["checksum"] = {{"state", ChecksumStateName(r.checksum.state)},
                       {"stored", r.checksum.stored},
                       {"computed", r.checksum.computed}};
    out["signed"] = r.certificateBytes != 0;
    out["certificate_bytes"] = r.certificateBytes;
  } else {
    out["checksum"] = nullptr;
    out["signed"] = nullptr;
    out["certificate_bytes"] = nullptr;
  }
  // Set to null first, so the key is there even if no configuration could be read.
  out["config"] = nullptr;
  if (r.hasConfig) {
    out["config"] = {{"name", kConfigFileName},
                     {"id", kConfigResourceId},
                     {"size", r.configSize},
                     {"sha256", r.configSha256},
                     {"target", VersionText(r.config.target)},
                     {"rule", RuleName(r.config.rule)},
                     {"base", VersionText(r.config.base)},
                     {"description", r.description}};
  }
  Json payloads = Json::array();
  for (const PayloadReport& p : r.payloads) {
    payloads.push_back({{"name", p.name},
                        {"id", p.id},
                        {"size", p.size},
                        {"sha256", p.verdict.sha256},
                        {"records", p.verdict.records},
                        {"damage", p.verdict.damage.empty() ? Json() : Json(p.verdict.damage)}});
  }
  out["payloads"] = std::move(payloads);
  out["warnings"] = ProblemTexts(r.warnings);
  out["problems"] = ProblemTexts(r.problems);
  // The same test as the exit code in RunInspect, so a script may rely on either.
  out["whole"] = r.problems.empty();
  // Both branches are spelled as Json because the two sides of a conditional need a common type;
  // the empty one is written as null.
  out["installer"] = r.isImage ? Json{{"size", r.imageSize}, {"sha256", r.imageSha256}} : Json();
  out["install"] = {{"payload_bytes", r.install.payloadBytes},
                    {"install_bytes", r.install.installBytes},
                    {"free_space", r.install.freeSpace},
                    {"records", r.install.records}};
  out["files"] = FilesJson(r.files);
  PrintJsonLine(out);
}

// Tells two kinds of failure apart. If the path can't be read as a patch there is no report, only
// the problem and EXIT_INSPECT_UNREADABLE. If it was read but has problems, the full report is
// printed and EXIT_INSPECT_DAMAGED returned.
int RunInspect(const std::string& path, bool json, bool decode, Jobs jobs) {
  const InspectResult result = Inspect(PathFromUtf8(path), decode, jobs);
  if (!result.problem.empty()) {
    PrintProblem(stderr, "qpatch inspect: " + path + ": ", result.problem);
    if (json) {
      // With json the error goes to stdout as well, so a script gets one object in this case too.
      // It has an error key in place of the report's keys.
      PrintJsonLine(
          {{"path", path}, {"error", ProblemText(result.problem)}, {"code", EXIT_INSPECT_UNREADABLE}});
    }
    return EXIT_INSPECT_UNREADABLE;
  }
  const InspectReport& report = result.report;
  if (json) {
    PrintJson(path, report);
  } else {
    PrintText(path, report);
  }
  return report.problems.empty() ? EXIT_INSPECT_WHOLE : EXIT_INSPECT_DAMAGED;
}

}  // namespace

// Declares the inspect subcommand and returns it with the function that runs it.
Command AddInspectCommand(CLI::App& parent) {
  struct Options {
    std::string path;
    bool json = false;
    bool decode = false;
    Jobs jobs{};
  };
  // Shared with the returned closure, because the parser fills the options and the command runs
  // after this function has returned.
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "inspect", "Show which patch an installer or a patch folder carries, and whether it is whole.");
  app->add_option("PATH", options->path, "An installer (.exe) or a patch folder")->required();
  app->add_flag("--json", options->json, "One JSON object");
  AddJobsOption(app, options->jobs, "Threads that decode blocks (default: all cores)");
  app->add_flag("--decode", options->decode, "Decode every block of every image, whatever vouches for them");
  app->footer(
      "Prints, for an installer, whether its image checksum matches and whether it is "
      "signed; the configuration; per payload its id, size and record count; the "
      "SHA-256 lines of qpatch build; and every problem qpatch pack or verify would refuse "
      "(a folder's files against its SHA256SUMS; the blocks of an installer whose image checksum "
      "does not match or was never stamped, and those of a folder without SHA256SUMS, decoded; "
      "a matching checksum vouches for the blocks, as pack stamps it only over a patch it judged "
      "whole; --decode decodes them all). " +
      ExitCodesHelp("inspect"));
  return {app,
          [options] { return RunInspect(options->path, options->json, options->decode, options->jobs); }};
}

}  // namespace qpatch::tools
