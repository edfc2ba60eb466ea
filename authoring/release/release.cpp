#include "authoring/release/release.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "authoring/build/patch_builder.h"
#include "authoring/release/proof.h"
#include "authoring/release/report_page.h"
#include "authoring/ship/pack.h"
#include "authoring/ship/patch_report.h"
#include "authoring/system/child_process.h"
#include "authoring/system/file_io.h"
#include "authoring/system/output_lock.h"
#include "authoring/system/platform.h"
#include "authoring/system/sha256.h"
#include "authoring/system/temporary_paths.h"
#include "authoring/verify/verifier.h"
#include "format/patch_folder.h"
#include "format/utf16.h"
#include "nlohmann/json.hpp"
#include "patch/install_space.h"
#include "pe/image_checksum.h"

namespace qpatch::authoring {
namespace {

using Events = std::function<void(const ReleaseEvent&)>;

constexpr const char* kStepNames[kReleaseSteps] = {"build", "verify", "pack", "sign",
                                                   "check", "prove",  "write"};

constexpr const char* kOsslsigncodeHint = "the package osslsigncode (apt-get install osslsigncode)";

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The steps' events and failures, told as they happen.
struct Teller {
  const Events& events;
  ReleaseResult& result;

  void Begin(ReleaseStep step) const { events(release_event::Begin{step}); }
  void End(ReleaseStep step, std::string summary) const {
    events(release_event::End{step, std::move(summary)});
  }
  void Detail(ReleaseStep step, std::string line) const {
    events(release_event::Detail{step, std::move(line)});
  }
  ReleaseResult& Fail(int code, Problem problem) const {
    events(release_event::Error{code, std::move(problem)});
    result.code = code;
    return result;
  }
};

std::string DigestOfFile(const fs::path& path, uint64_t& size) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return {};
  size = bytes.size();
  return Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The most free space the install takes over old, from the patch's records
// and the sizes of old's files.
uint64_t SpaceNeeded(const std::string& oldRoot, const FolderBytes& patch) {
  struct Context {
    fs::path root;
  } context{PathFromUtf8(oldRoot)};
  InstallSpace space(
      [](const char16_t* name, uint64_t* size, void* c) {
        std::string utf8;
        if (!AppendUtf8(std::u16string_view(name), utf8, true)) return false;
        for (char& ch : utf8) {
          if (ch == '\\') ch = '/';
        }
        std::error_code error;
        *size = fs::file_size(static_cast<Context*>(c)->root / PathFromUtf8(utf8), error);
        if (error) *size = 0;
        return !error;
      },
      &context, 1);
  for (const auto& payload : patch.payloads) (void)space.AddPayload(payload->data(), payload->size());
  return space.peak();
}

struct OldRecord {
  PackedVersion version;
  bool proved = false;
  uint64_t spaceNeeded = 0;
};

std::string ReleaseJson(const ReleaseRequest& request, const BuildPlan& plan, const BuildSummary& summary,
                        const std::map<std::string, uint32_t>& records, const std::string& installerName,
                        uint64_t installerSize, const std::string& installerSha,
                        const std::vector<OldRecord>& olds) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["qpatch"] = kQpatchVersion;
  j["target"] = VersionText(plan.config.target);
  j["rule"] = RuleName(plan.config.rule);
  j["base"] = VersionText(plan.config.base);
  j["level"] = request.level;
  j["installer"] = {{"file", installerName},
                    {"size", installerSize},
                    {"sha256", installerSha},
                    {"signed", request.sign.Asked()}};
  nlohmann::ordered_json payloads = nlohmann::ordered_json::array();
  for (const OutputSummary& out : summary.outputs) {
    const auto found = records.find(out.name);
    if (found == records.end()) continue;  // config.txt
    payloads.push_back({{"file", "patch/" + out.name},
                        {"size", out.size},
                        {"sha256", out.sha256},
                        {"records", found->second}});
  }
  j["payloads"] = payloads;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OldRecord& old : olds) {
    list.push_back({{"version", VersionText(old.version)},
                    {"verify", "identical"},
                    {"proof", old.proved ? "installed" : "skipped"},
                    {"bytesWritten", summary.bytesIn},
                    {"freeSpaceNeeded", old.spaceNeeded}});
  }
  j["olds"] = list;
  return j.dump(2) + "\n";
}

// Verify of patch (a folder or the installer) on every OLD, its findings
// told as details; records, when given, receives each payload's count of
// records from the first tree.
int VerifyOnOlds(const ReleaseRequest& request, const std::string& patch, ReleaseStep step,
                 const Teller& tell, std::map<std::string, uint32_t>* records) {
  VerifyRequest verify;
  verify.oldRoots = request.build.oldRoots;
  verify.newRoot = request.build.newRoot;
  verify.patch = patch;
  verify.ignore = request.tuning.ignore;
  verify.jobs = request.tuning.jobs;
  verify.stop = request.stop;
  size_t tree = 0;
  const VerifyResult result = Verify(verify, [&](const VerifyEvent& e) {
    if (std::holds_alternative<verify_event::Tree>(e)) ++tree;
    if (const auto* a = std::get_if<verify_event::Applied>(&e); a && records && tree <= 1) {
      (*records)[PathToUtf8(PathFromUtf8(a->payload).filename())] = a->records;
    }
    if (const auto* d = std::get_if<verify_event::Differs>(&e)) tell.Detail(step, "differs: " + d->what);
    if (const auto* l = std::get_if<verify_event::LeftBehind>(&e))
      tell.Detail(step, "left behind: " + l->name);
    if (const auto* n = std::get_if<verify_event::NotCreated>(&e))
      tell.Detail(step, "not created: " + n->name);
    if (const auto* p = std::get_if<verify_event::Problem>(&e)) tell.Detail(step, ProblemText(p->problem));
    if (const auto* x = std::get_if<verify_event::Error>(&e)) tell.Detail(step, ProblemText(x->problem));
    if (const auto* v = std::get_if<verify_event::Verdict>(&e))
      tell.Detail(step, v->old + ": " + VerdictText(v->code));
  });
  if (result.code == EXIT_VERIFY_INTERRUPTED || Stopped(request.stop)) return EXIT_RELEASE_INTERRUPTED;
  return result.code == EXIT_VERIFY_IDENTICAL ? EXIT_RELEASE_OK : EXIT_RELEASE_NOT_IDENTICAL;
}

std::vector<std::string> SignArguments(const SignRequest& sign, const fs::path& in, const fs::path& out) {
  std::vector<std::string> args = {"osslsigncode", "sign"};
  if (!sign.pkcs12.empty()) {
    args.insert(args.end(), {"-pkcs12", sign.pkcs12});
  } else if (!sign.pkcs11Module.empty()) {
    args.insert(args.end(),
                {"-pkcs11module", sign.pkcs11Module, "-pkcs11cert", sign.pkcs11Cert, "-key", sign.key});
  } else {
    args.insert(args.end(), {"-certs", sign.cert, "-key", sign.key});
  }
  if (!sign.passFile.empty()) args.insert(args.end(), {"-readpass", sign.passFile});
  if (!sign.timestamp.empty()) args.insert(args.end(), {"-ts", sign.timestamp});
  args.insert(args.end(), {"-h", "sha256", "-in", PathToUtf8(in), "-out", PathToUtf8(out)});
  return args;
}

// Runs osslsigncode; no problem, or what it said.
Problem RunOsslsigncode(const std::vector<std::string>& args, const std::atomic<bool>* stop) {
  int code = 0;
  std::string output;
  const bool ended = RunChild({args, {}, true, false}, stop, code, output);
  if (Stopped(stop)) return Problem(ProblemCode::kInterrupted);
  if (ended && code == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return Problem(ProblemCode::kProgramFailed, Side::kNone, "osslsigncode " + args[1],
                 ended ? std::to_string(code) : "none", {}, output.empty() ? "" : ":\n" + output);
}

}  // namespace

const char* ReleaseStepName(ReleaseStep step) { return kStepNames[static_cast<size_t>(step)]; }

std::string DefaultInstallerName(PackedVersion target) {
  return "Tolmir2-" + VersionText(target) + "-update.exe";
}

ReleaseResult Release(const ReleaseRequest& request, const Events& onEvent) {
  ReleaseResult result;
  const Teller tell{onEvent, result};
  const std::atomic<bool>* stop = request.stop;
  auto interrupted = [&] { return tell.Fail(EXIT_RELEASE_INTERRUPTED, Problem(ProblemCode::kInterrupted)); };

  // Everything that can be refused without building comes first.
  std::error_code error;
  fs::path finalDir = fs::absolute(PathFromUtf8(request.releaseDir), error).lexically_normal();
  if (!finalDir.has_filename()) finalDir = finalDir.parent_path();  // "out/"
  const fs::path parent = finalDir.parent_path();
  // A release folder inside a tree would be scanned with it by the next build.
  std::vector<std::string> trees = request.build.oldRoots;
  trees.push_back(request.build.newRoot);
  for (const std::string& tree : trees) {
    const fs::path root = fs::absolute(PathFromUtf8(tree), error).lexically_normal();
    const fs::path relative = finalDir.lexically_relative(root);
    if (!relative.empty() && *relative.begin() != "..") {
      return tell.Fail(EXIT_USAGE, Problem(ProblemCode::kOptionRefused, Side::kNone, "-o",
                                           request.releaseDir + " lies inside " + tree));
    }
  }
  const std::string leaf = PathToUtf8(finalDir.filename());
  if (fs::exists(finalDir, error) && (!request.force || !fs::is_directory(finalDir, error))) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT,
                     Problem(ProblemCode::kReleaseDirExists, Side::kNone, request.releaseDir));
  }
  if (request.sign.Asked() && !ProgramExists("osslsigncode")) {
    return tell.Fail(EXIT_RELEASE_CANNOT_PROVE,
                     Problem(ProblemCode::kProgramMissing, Side::kNone, "osslsigncode", kOsslsigncodeHint));
  }
  const fs::path driver =
      request.driver.empty() ? ProgramFolder() / kDriverName : PathFromUtf8(request.driver);
  if (request.prove != ProveMode::kNone && !fs::is_regular_file(driver, error)) {
    return tell.Fail(
        EXIT_RELEASE_CANNOT_PROVE,
        Problem(ProblemCode::kProgramMissing, Side::kNone, PathToUtf8(driver),
                std::string("the UI driver (") + kDriverName + ", built by the windows preset) beside qpatch",
                ", pass --driver, or --prove none to release without installing the file that ships"));
  }
  ProofSession session;
  if (request.prove != ProveMode::kNone) {
    if (Problem p = session.Open(request.prove, stop); !p.empty()) {
      return p.code == ProblemCode::kInterrupted ? interrupted() : tell.Fail(EXIT_RELEASE_CANNOT_PROVE, p);
    }
  }

  fs::create_directories(parent, error);
  OutputLock lock;
  if (Problem p = lock.Take(parent / leaf); !p.empty()) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, p);
  }
  // Staged beside its final place, so that the last step is a rename; one
  // left by a killed release goes first (the lock says none runs).
  const fs::path staging = parent / ("." + leaf + ".qpatch-release-partial");
  const fs::path work = parent / ("." + leaf + ".qpatch-release-work");
  for (const fs::path& stale : {staging, work}) fs::remove_all(stale, error);
  Temporary stagingTemporary, workTemporary;
  stagingTemporary.Register(staging, TemporaryKind::kFolder);
  workTemporary.Register(work, TemporaryKind::kFolder);
  if (!fs::create_directories(staging, error) || !fs::create_directories(work, error)) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                      PathToUtf8(staging), {}, {}, error.message()));
  }

  // 1. build, with the installer packed later from the same plan.
  tell.Begin(ReleaseStep::kBuild);
  BuildRequest buildRequest = request.build;
  const fs::path patchDir = staging / "patch";
  buildRequest.patchDir = PathToUtf8(patchDir);
  buildRequest.force = false;
  const std::string unsignedName = ".unsigned.exe";
  buildRequest.installer = PathToUtf8(staging / unsignedName);
  BuildPlan plan = PlanBuild(buildRequest);
  if (plan.code != EXIT_BUILD_OK) return tell.Fail(EXIT_RELEASE_BUILD_FAILED, plan.problem);
  const std::string name = request.name.empty() ? DefaultInstallerName(plan.config.target) : request.name;
  ApplyTuning(request.tuning, plan.options);
  plan.options.level = request.level;
  plan.options.interrupted = stop;
  plan.options.progress = [&](const BuildProgress& p) {
    onEvent(release_event::Progress{ReleaseStep::kBuild, p.done, p.total});
  };
  BuildSummary summary;
  const BuildResult built = BuildPatch(plan.options, summary);
  // The build's own locks lie inside the staged folder, which the release's
  // lock already guards: they go before anything else is written there.
  plan.locks.clear();
  if (built.code == EXIT_BUILD_INTERRUPTED || Stopped(stop)) return interrupted();
  if (built.code != EXIT_BUILD_OK) return tell.Fail(EXIT_RELEASE_BUILD_FAILED, built.problem);
  for (const Problem& w : BuildWarnings(buildRequest, plan, summary))
    tell.Detail(ReleaseStep::kBuild, "warning: " + ProblemText(w));
  for (const Problem& w : summary.warnings) tell.Detail(ReleaseStep::kBuild, "warning: " + ProblemText(w));
  tell.End(ReleaseStep::kBuild, std::to_string(summary.bytesStored) + " bytes stored for " +
                                    std::to_string(summary.bytesIn) + " to install");

  // 2. the folder on each OLD, as the installer would install it.
  tell.Begin(ReleaseStep::kVerify);
  std::map<std::string, uint32_t> records;
  if (int code = VerifyOnOlds(request, PathToUtf8(patchDir), ReleaseStep::kVerify, tell, &records);
      code != 0) {
    if (code == EXIT_RELEASE_INTERRUPTED) return interrupted();
    return tell.Fail(code, Problem(ProblemCode::kReleaseCheckFailed, Side::kNone,
                                   "verify of the patch folder", "an OLD does not become NEW"));
  }
  tell.End(ReleaseStep::kVerify, "identical on " + std::to_string(request.build.oldRoots.size()) + " OLD");
  if (Stopped(stop)) return interrupted();

  // 3. pack.
  tell.Begin(ReleaseStep::kPack);
  const BuiltInstaller packed = PackBuiltPatch(plan);
  if (Stopped(stop)) return interrupted();
  if (packed.code != EXIT_BUILD_OK) return tell.Fail(EXIT_RELEASE_PACK_FAILED, packed.problem);
  const fs::path installer = staging / PathFromUtf8(name);
  tell.End(ReleaseStep::kPack, std::to_string(packed.packed.size) + " bytes");

  // 4. sign, or take the packed file as it is.
  if (request.sign.Asked()) {
    tell.Begin(ReleaseStep::kSign);
    Problem p = RunOsslsigncode(SignArguments(request.sign, staging / unsignedName, installer), stop);
    fs::remove(staging / unsignedName, error);
    if (p.code == ProblemCode::kInterrupted) return interrupted();
    if (!p.empty()) return tell.Fail(EXIT_RELEASE_SIGN_FAILED, p);
    tell.End(ReleaseStep::kSign, "signed with osslsigncode");
  } else {
    onEvent(release_event::Skip{ReleaseStep::kSign, "no signing was asked"});
    fs::rename(staging / unsignedName, installer, error);
    if (error) {
      return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                        PathToUtf8(installer), {}, {}, error.message()));
    }
  }

  // 5. the file that ships: its checksum, its signature, verify on each OLD.
  tell.Begin(ReleaseStep::kCheck);
  pe::Stub image;
  if (std::string e = pe::ReadImage(installer, image); !e.empty()) {
    return tell.Fail(EXIT_RELEASE_SIGN_FAILED,
                     Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, name, e));
  }
  if (Problem p = ChecksumProblem(pe::ReadImageChecksum(image.image)); !p.empty()) {
    return tell.Fail(EXIT_RELEASE_SIGN_FAILED, std::move(p));
  }
  if (request.sign.Asked()) {
    std::vector<std::string> args = {"osslsigncode", "verify", "-in", PathToUtf8(installer)};
    if (!request.sign.ca.empty()) args.insert(args.end(), {"-CAfile", request.sign.ca});
    if (Problem p = RunOsslsigncode(args, stop); !p.empty()) {
      return p.code == ProblemCode::kInterrupted ? interrupted() : tell.Fail(EXIT_RELEASE_SIGN_FAILED, p);
    }
  }
  if (int code = VerifyOnOlds(request, PathToUtf8(installer), ReleaseStep::kCheck, tell, nullptr);
      code != 0) {
    if (code == EXIT_RELEASE_INTERRUPTED) return interrupted();
    return tell.Fail(code, Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, "verify of " + name,
                                   "an OLD does not become NEW"));
  }
  tell.End(ReleaseStep::kCheck, std::string("checksum") + (request.sign.Asked() ? ", signature" : "") +
                                    " and verify on every OLD pass");

  // 6. the proof, on a copy of each OLD.
  std::vector<OldRecord> olds;
  for (const PackedVersion v : plan.versions) olds.push_back({v, false, 0});
  if (request.prove == ProveMode::kNone) {
    onEvent(release_event::Skip{ReleaseStep::kProve, "--prove none: the file that ships was not installed"});
  } else {
    tell.Begin(ReleaseStep::kProve);
    const std::vector<std::string> successTexts = SuccessTexts(image);
    for (size_t i = 0; i < olds.size(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      const std::string version = VersionText(olds[i].version);
      ProofRequest proof;
      proof.driver = driver;
      proof.installer = installer;
      proof.installerName = name;
      proof.oldRoot = request.build.oldRoots[i];
      proof.newRoot = request.build.newRoot;
      proof.target = plan.config.target;
      proof.ignore = request.tuning.ignore;
      proof.writesGameIni = request.tuning.includeGameIni;
      proof.successTexts = successTexts;
      proof.work = work / version;
      proof.stop = stop;
      const ProofOutcome outcome = Prove(session, proof);
      if (outcome.interrupted || Stopped(stop)) return interrupted();
      if (!outcome.passed) {
        for (const std::string& line : outcome.events) tell.Detail(ReleaseStep::kProve, line);
        // What it saw stays for the publisher, under a name of its own.
        const fs::path kept = parent / (leaf + ".proof-failed");
        fs::remove_all(kept, error);
        fs::rename(work, kept, error);
        const fs::path tree = (error ? work : kept) / version;
        workTemporary.Keep();
        std::string named = PathToUtf8(tree / "game") + ", " + PathToUtf8(tree / "driver.jsonl");
        if (!outcome.dialogPng.empty()) named += ", " + PathToUtf8(tree / "dialog.png");
        if (!outcome.resultPng.empty()) named += ", " + PathToUtf8(tree / "result.png");
        return tell.Fail(EXIT_RELEASE_PROOF_FAILED, Problem(ProblemCode::kProofFailed, Side::kNone,
                                                            request.build.oldRoots[i], outcome.why, named));
      }
      const fs::path shots = staging / "proof" / version;
      fs::create_directories(shots, error);
      fs::rename(outcome.dialogPng, shots / "dialog.png", error);
      fs::rename(outcome.resultPng, shots / "result.png", error);
      olds[i].proved = true;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      char line[128];
      std::snprintf(line, sizeof line, "%s: installed by the real installer in %.1f s", version.c_str(),
                    seconds);
      tell.Detail(ReleaseStep::kProve, line);
      onEvent(release_event::Progress{ReleaseStep::kProve, i + 1, olds.size()});
    }
    session.Close();
    tell.End(ReleaseStep::kProve, "the installer brought every OLD to NEW");
  }
  if (Stopped(stop)) return interrupted();

  // 7. the outputs, then the one rename.
  tell.Begin(ReleaseStep::kWrite);
  FolderBytes folder;
  if (std::string e = ReadFolderBytes(patchDir, folder); !e.empty()) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT,
                     Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, "patch", e));
  }
  for (size_t i = 0; i < olds.size(); ++i)
    olds[i].spaceNeeded = SpaceNeeded(request.build.oldRoots[i], folder);
  result.sha256 = DigestOfFile(installer, result.size);
  const std::string json =
      ReleaseJson(request, plan, summary, records, name, result.size, result.sha256, olds);
  // The patch report page, of the patch as qpatch report reads it and what
  // only the build knows.
  InspectResult read = Inspect(patchDir);
  if (!read.problem.empty()) return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, read.problem);
  read.report.imageSize = result.size;
  read.report.imageSha256 = result.sha256;
  BuildFacts facts{&summary, {}, request.build.newRoot};
  for (size_t i = 0; i < olds.size(); ++i)
    facts.oldTrees.push_back({request.build.oldRoots[i], olds[i].version});
  if (Problem p = WriteReportPage(staging / "report.html", {name, &read.report, &facts}); !p.empty()) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, p);
  }
  if (!WriteWholeFile(staging / kDigestFileName, MakeDigestText({{result.sha256, name}})) ||
      !WriteWholeFile(staging / "release.json", json)) {
    return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotWrite, Side::kNone,
                                                      PathToUtf8(staging), {}, {}, ErrnoText(errno)));
  }
  {
    const InterruptsHeld held;
    const fs::path earlier = parent / ("." + leaf + ".qpatch-release-old");
    fs::remove_all(earlier, error);
    const bool replacing = fs::exists(finalDir, error);
    if (replacing) fs::rename(finalDir, earlier, error);
    if (!error) fs::rename(staging, finalDir, error);
    if (error) {
      if (replacing) fs::rename(earlier, finalDir, error);
      return tell.Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                        request.releaseDir, {}, {}, error.message()));
    }
    stagingTemporary.Keep();
    fs::remove_all(earlier, error);
  }
  result.installer = PathToUtf8(finalDir / PathFromUtf8(name));
  result.proved = request.prove != ProveMode::kNone;
  tell.End(ReleaseStep::kWrite, PathToUtf8(finalDir));
  return result;
}

}  // namespace qpatch::authoring
