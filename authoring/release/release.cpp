/*
 * Turns one build request into a release folder by running a fixed list of steps that stops at the
 * first one to return false. ReleaseRun holds what the steps hand on: the plan, the staged paths,
 * the record counts, the image read back and one record per OLD. Work happens in hidden folders
 * beside the final place, under an output lock, and the final folder appears by a rename at the
 * end. Teller passes progress and failures to the caller's callback and puts the exit code into
 * the shared result. The steps depend on their order, since later ones read members that earlier
 * ones filled.
 */
#include "authoring/release/release.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "authoring/builder/patch_builder.h"
#include "authoring/release/proof.h"
#include "authoring/release/report_page.h"
#include "authoring/ship/pack.h"
#include "authoring/ship/patch_report.h"
#include "authoring/ship/patch_source.h"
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

// Indexed by the numeric value of ReleaseStep, so the order here must follow the enum. A name too
// few would still compile and leave a null pointer at the end.
constexpr const char* kStepNames[kReleaseSteps] = {"build", "verify", "pack", "sign",
                                                   "check", "prove",  "write"};

constexpr const char* kOsslsigncodeHint = "the package osslsigncode (apt-get install osslsigncode)";

// A null stop means the caller gave no way to interrupt, and the answer is then false.
bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The steps' events and failures, told as they happen.
struct Teller {
  // Both members are references, so a Teller must not outlive the callback and the result it was
  // made with.
  const Events& events;
  ReleaseResult& result;

  void Begin(ReleaseStep step) const { events(release_event::Begin{step}); }
  void End(ReleaseStep step, std::string summary) const {
    events(release_event::End{step, std::move(summary)});
  }
  void Detail(ReleaseStep step, std::string line) const {
    events(release_event::Detail{step, std::move(line)});
  }
  // Sends the event first and then records the code. The problem is moved into the event, so the
  // result keeps just the code, and a caller who wants the reason has to take it from the
  // callback.
  ReleaseResult& Fail(int code, Problem problem) const {
    events(release_event::Error{code, std::move(problem)});
    result.code = code;
    return result;
  }
};

// Reads the file once, so that the size and the digest describe the same bytes. If the read fails
// the digest is empty and size keeps the value it had.
std::string DigestOfFile(const fs::path& path, uint64_t& size) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return {};
  size = bytes.size();
  return Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The most free space the install takes over old, from the patch's records
// and the sizes of old's files.
uint64_t SpaceNeeded(const std::string& oldRoot, const PatchSource& patch) {
  // The size lookup below captures nothing and gets its state through a void pointer. This struct
  // carries the root of the OLD tree to it and has to live as long as space does.
  struct Context {
    fs::path root;
  } context{PathFromUtf8(oldRoot)};
  InstallSpace space(
      [](const char16_t* name, uint64_t* size, void* c) {
        std::string utf8;
        if (!AppendUtf8(std::u16string_view(name), utf8, true)) return false;
        // Names in the records separate folders with a backslash, which off Windows is an ordinary
        // character in a file name. Data\a.bin becomes Data/a.bin, so that the lookup under root
        // finds the file.
        for (char& ch : utf8) {
          if (ch == '\\') ch = '/';
        }
        std::error_code error;
        *size = fs::file_size(static_cast<Context*>(c)->root / PathFromUtf8(utf8), error);
        // On failure file_size returns the largest value of its type. Zero replaces it, so that a
        // file absent from OLD cannot count as an enormous one, and the false returned below tells
        // that there is no size.
        if (error) *size = 0;
        return !error;
      },
      &context, 1);
  // The payloads go in one after another in the patch's order, and the peak is read after the last
  // of them.
  for (const auto& payload : patch.payloads) {
    (void)space.AddPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  }
  return space.peak();
}

// What release.json tells about one OLD. ProveOnOlds creates the record, ProveOn sets proved, and
// WriteOutputs fills spaceNeeded.
struct OldRecord {
  PackedVersion version;
  bool proved = false;
  uint64_t spaceNeeded = 0;
};

// Uses ordered_json so that the keys come out in the order they are assigned here; a plain json
// object would sort them by name.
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
    // The counts are keyed by bare file name, as VerifyOnOlds stores them, so out.name must be the
    // bare name as well. An output without a count is left out of the list.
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
    // The word identical can be a constant because the steps end before this point if verify fails
    // on an OLD. bytesWritten is the same for each OLD, as it comes from the build and not from
    // the tree.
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
  // Counts the Tree events. With three OLDs it reaches 3, but counts are stored only while it is
  // at most 1, so later trees do not overwrite those of the first.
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
  // The interrupt is tested first, so that a verify cut short is not reported as a tree that
  // differs. Any other code than identical becomes EXIT_RELEASE_NOT_IDENTICAL, and the details
  // sent above tell what happened.
  if (result.code == EXIT_VERIFY_INTERRUPTED || Stopped(request.stop)) return EXIT_RELEASE_INTERRUPTED;
  return result.code == EXIT_VERIFY_IDENTICAL ? EXIT_RELEASE_OK : EXIT_RELEASE_NOT_IDENTICAL;
}

// Takes one source for the key, and the first that is set wins: a PKCS#12 file, then a PKCS#11
// module, then a certificate with its key file. The first two elements must stay the program and
// its subcommand, because RunOsslsigncode names the subcommand in its message.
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
  // Tested before the exit code, since a child ended by the interrupt would otherwise look like a
  // failed signing.
  if (Stopped(stop)) return Problem(ProblemCode::kInterrupted);
  if (ended && code == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // Needs at least two elements in args. If sign exits with 1 after printing "bad key" and a
  // newline, the problem names "osslsigncode sign", the code "1" and the text "bad key" on a line
  // of its own. The code reads "none" when RunChild reports no normal end.
  return Problem(ProblemCode::kProgramFailed, Side::kNone, "osslsigncode " + args[1],
                 ended ? std::to_string(code) : "none", {}, output.empty() ? "" : ":\n" + output);
}

}  // namespace

const char* ReleaseStepName(ReleaseStep step) { return kStepNames[static_cast<size_t>(step)]; }

std::string DefaultInstallerName(PackedVersion target) {
  return "Tolmir2-" + VersionText(target) + "-update.exe";
}

namespace {

// One release as it runs: each step reads what the steps before it left
// and returns false when the release ends there, the Teller having said
// why. The staging and work folders and the output lock live as long as
// the run: a release that ends early leaves nothing of its own behind.
class ReleaseRun {
 public:
  // Keeps references to all three arguments, so they must outlive the run; Release holds them for
  // that long.
  ReleaseRun(const ReleaseRequest& request, const Events& onEvent, ReleaseResult& result)
      : request_(request), onEvent_(onEvent), tell_{onEvent, result}, result_(result) {}

  bool RefuseEarly();
  bool Stage();
  bool Build();
  bool VerifyFolder();
  bool Pack();
  bool Sign();
  bool CheckShipped();
  bool ProveOnOlds();
  bool WriteOutputs();
  bool Publish();

 private:
  // The answer is false in every case, so that a step can report a failure and end the release in
  // one return statement.
  bool Fail(int code, Problem problem) const {
    tell_.Fail(code, std::move(problem));
    return false;
  }
  // Also false in every case, which explains the ending "!Stopped() || Interrupted()" of some
  // steps: without a stop it gives true, and with one it reports the interrupt and gives false.
  bool Interrupted() const { return Fail(EXIT_RELEASE_INTERRUPTED, Problem(ProblemCode::kInterrupted)); }
  // The qualified name is needed, because inside the class a plain Stopped would find this member
  // and not the free function.
  bool Stopped() const { return authoring::Stopped(request_.stop); }
  bool ProveOn(size_t i, const std::vector<std::string>& successTexts);

  const ReleaseRequest& request_;
  const Events& onEvent_;
  const Teller tell_;
  ReleaseResult& result_;

  fs::path finalDir_, parent_, staging_, work_, patchDir_, installer_, driver_;
  std::string leaf_, name_;
  // The packed file before Sign, inside the staging folder. It has to be gone by Publish, because
  // whatever lies in staging then becomes the release.
  const std::string unsignedName_ = ".unsigned.exe";
  ProofSession session_;
  // Declared before the two Temporary members, and members are destroyed in reverse order. The
  // folders are thus cleaned up while the lock is still held, and a second release cannot start on
  // them in between.
  OutputLock lock_;
  Temporary stagingTemporary_, workTemporary_;
  BuildPlan plan_;
  BuildSummary summary_;
  std::map<std::string, uint32_t> records_;
  pe::Stub image_;
  // Runs parallel to request_.build.oldRoots: index i means the same tree in both.
  std::vector<OldRecord> olds_;
};

// Everything that can be refused without building: the release folder's
// place, an existing one, a missing signer or UI driver, the proof's Wine.
bool ReleaseRun::RefuseEarly() {
  std::error_code error;
  finalDir_ = fs::absolute(PathFromUtf8(request_.releaseDir), error).lexically_normal();
  if (!finalDir_.has_filename()) finalDir_ = finalDir_.parent_path();  // "out/"
  parent_ = finalDir_.parent_path();
  leaf_ = PathToUtf8(finalDir_.filename());
  // A release folder inside a tree would be scanned with it by the next build.
  std::vector<std::string> trees = request_.build.oldRoots;
  trees.push_back(request_.build.newRoot);
  for (const std::string& tree : trees) {
    const fs::path root = fs::absolute(PathFromUtf8(tree), error).lexically_normal();
    const fs::path relative = finalDir_.lexically_relative(root);
    // With a tree /t/new, a release at /t/new/out gives "out" and is refused, and /t/new itself
    // gives "." and is refused too. A release at /t/out gives "../out" and goes on. An empty
    // result means that no relative path exists, as between two Windows drives.
    if (!relative.empty() && *relative.begin() != "..") {
      return Fail(EXIT_USAGE, Problem(ProblemCode::kOptionRefused, Side::kNone, "-o",
                                      request_.releaseDir + " lies inside " + tree));
    }
  }
  // --force replaces only a folder; a plain file in that place is refused even then. Nothing is
  // removed here, so a release that fails later leaves the earlier one as it was.
  if (fs::exists(finalDir_, error) && (!request_.force || !fs::is_directory(finalDir_, error))) {
    return Fail(EXIT_RELEASE_BAD_OUTPUT,
                Problem(ProblemCode::kReleaseDirExists, Side::kNone, request_.releaseDir));
  }
  if (request_.sign.Asked() && !ProgramExists("osslsigncode")) {
    return Fail(EXIT_RELEASE_CANNOT_PROVE,
                Problem(ProblemCode::kProgramMissing, Side::kNone, "osslsigncode", kOsslsigncodeHint));
  }
  driver_ = request_.driver.empty() ? ProgramFolder() / kDriverName : PathFromUtf8(request_.driver);
  if (request_.prove != ProveMode::kNone && !fs::is_regular_file(driver_, error)) {
    return Fail(
        EXIT_RELEASE_CANNOT_PROVE,
        Problem(ProblemCode::kProgramMissing, Side::kNone, PathToUtf8(driver_),
                std::string("the UI driver (") + kDriverName + ", built by the windows preset) beside qpatch",
                ", pass --driver, or --prove none to release without installing the file that ships"));
  }
  if (request_.prove != ProveMode::kNone) {
    // The session opened here stays open through the build and the checks until ProveOnOlds closes
    // it, so a missing program shows before the long steps and not after them.
    if (Problem p = session_.Open(request_.prove, request_.stop); !p.empty()) {
      return p.code == ProblemCode::kInterrupted ? Interrupted() : Fail(EXIT_RELEASE_CANNOT_PROVE, p);
    }
  }
  return true;
}

// The output lock, then the staging and work folders beside the release's
// place, so that the last step is a rename; ones left by a killed release
// go first (the lock says none runs).
bool ReleaseRun::Stage() {
  std::error_code error;
  fs::create_directories(parent_, error);
  if (Problem p = lock_.Take(parent_ / leaf_); !p.empty()) return Fail(EXIT_RELEASE_BAD_OUTPUT, p);
  // For a release at /r/out these are /r/.out.qpatch-release-partial and
  // /r/.out.qpatch-release-work. The fixed names are what lets a later run find the leftovers.
  staging_ = parent_ / ("." + leaf_ + ".qpatch-release-partial");
  work_ = parent_ / ("." + leaf_ + ".qpatch-release-work");
  for (const fs::path& stale : {staging_, work_}) fs::remove_all(stale, error);
  // Registered before they are created, so that there is no moment when a folder exists and nobody
  // would clean it up.
  stagingTemporary_.Register(staging_, TemporaryKind::kFolder);
  workTemporary_.Register(work_, TemporaryKind::kFolder);
  // create_directories also returns false when the folder is already there. A leftover that
  // remove_all could not delete therefore ends the release here and does not get mixed into the
  // new one.
  if (!fs::create_directories(staging_, error) || !fs::create_directories(work_, error)) {
    return Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                 PathToUtf8(staging_), {}, {}, error.message()));
  }
  patchDir_ = staging_ / "patch";
  return true;
}

// The patch folder, with the installer packed later from the same plan.
bool ReleaseRun::Build() {
  tell_.Begin(ReleaseStep::kBuild);
  // A copy, as the request is const and the output paths must point into staging. force is off
  // because the staging folder has just been made and holds no earlier patch.
  BuildRequest buildRequest = request_.build;
  buildRequest.patchDir = PathToUtf8(patchDir_);
  buildRequest.force = false;
  buildRequest.installer = PathToUtf8(staging_ / unsignedName_);
  plan_ = PlanBuild(buildRequest);
  if (plan_.code != EXIT_BUILD_OK) return Fail(EXIT_RELEASE_BUILD_FAILED, plan_.problem);
  // Decided only now, because the default name contains the target version, which is known once
  // the plan has been made.
  name_ = request_.name.empty() ? DefaultInstallerName(plan_.config.target) : request_.name;
  installer_ = staging_ / PathFromUtf8(name_);
  // The tuning goes in first, so that the level, the stop flag and the progress callback set below
  // have the last word.
  ApplyTuning(request_.tuning, plan_.options);
  plan_.options.level = request_.level;
  plan_.options.interrupted = request_.stop;
  plan_.options.progress = [this](const BuildProgress& p) {
    onEvent_(release_event::Progress{ReleaseStep::kBuild, p.done, p.total});
  };
  const BuildResult built = BuildPatch(plan_.options, summary_);
  // The build's own locks lie inside the staged folder, which the release's
  // lock already guards: they go before anything else is written there.
  plan_.locks.clear();
  // The stop flag is asked as well as the code, so an interrupt that comes just as the build
  // finishes still counts.
  if (built.code == EXIT_BUILD_INTERRUPTED || Stopped()) return Interrupted();
  if (built.code != EXIT_BUILD_OK) return Fail(EXIT_RELEASE_BUILD_FAILED, built.problem);
  for (const Problem& w : BuildWarnings(buildRequest, plan_, summary_))
    tell_.Detail(ReleaseStep::kBuild, "warning: " + ProblemText(w));
  for (const Problem& w : summary_.warnings) tell_.Detail(ReleaseStep::kBuild, "warning: " + ProblemText(w));
  tell_.End(ReleaseStep::kBuild, std::to_string(summary_.bytesStored) + " bytes stored for " +
                                     std::to_string(summary_.bytesIn) + " to install");
  return true;
}

// The folder on each OLD, as the installer would install it.
bool ReleaseRun::VerifyFolder() {
  tell_.Begin(ReleaseStep::kVerify);
  // The one call that collects records_, which ReleaseJson needs later for its list of payloads.
  if (int code = VerifyOnOlds(request_, PathToUtf8(patchDir_), ReleaseStep::kVerify, tell_, &records_);
      code != 0) {
    if (code == EXIT_RELEASE_INTERRUPTED) return Interrupted();
    return Fail(code, Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, "verify of the patch folder",
                              "an OLD does not become NEW"));
  }
  tell_.End(ReleaseStep::kVerify, "identical on " + std::to_string(request_.build.oldRoots.size()) + " OLD");
  return !Stopped() || Interrupted();
}

bool ReleaseRun::Pack() {
  tell_.Begin(ReleaseStep::kPack);
  // Takes the plan that Build left, whose installer path is the unsigned name in staging, so Sign
  // finds the file there.
  const BuiltInstaller packed = PackBuiltPatch(plan_);
  if (Stopped()) return Interrupted();
  if (packed.code != EXIT_BUILD_OK) return Fail(EXIT_RELEASE_PACK_FAILED, packed.problem);
  tell_.End(ReleaseStep::kPack, std::to_string(packed.packed.size) + " bytes");
  return true;
}

// Signs the packed file into its name, or takes it as it is.
bool ReleaseRun::Sign() {
  std::error_code error;
  if (!request_.sign.Asked()) {
    onEvent_(release_event::Skip{ReleaseStep::kSign, "no signing was asked"});
    fs::rename(staging_ / unsignedName_, installer_, error);
    if (!error) return true;
    return Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                 PathToUtf8(installer_), {}, {}, error.message()));
  }
  tell_.Begin(ReleaseStep::kSign);
  Problem p =
      RunOsslsigncode(SignArguments(request_.sign, staging_ / unsignedName_, installer_), request_.stop);
  // Removed whether or not signing worked, so that the unsigned installer cannot end up in the
  // published folder beside the signed one.
  fs::remove(staging_ / unsignedName_, error);
  if (p.code == ProblemCode::kInterrupted) return Interrupted();
  if (!p.empty()) return Fail(EXIT_RELEASE_SIGN_FAILED, p);
  tell_.End(ReleaseStep::kSign, "signed with osslsigncode");
  return true;
}

// The file that ships: its checksum, its signature, verify on each OLD.
bool ReleaseRun::CheckShipped() {
  tell_.Begin(ReleaseStep::kCheck);
  // Read after Sign, so the checks see the final bytes. image_ is kept, because ProveOnOlds takes
  // the success texts from it.
  if (std::string e = pe::ReadImage(installer_, image_); !e.empty()) {
    return Fail(EXIT_RELEASE_SIGN_FAILED, Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, name_, e));
  }
  if (Problem p = ChecksumProblem(pe::ReadImageChecksum(image_.image)); !p.empty()) {
    return Fail(EXIT_RELEASE_SIGN_FAILED, std::move(p));
  }
  if (request_.sign.Asked()) {
    std::vector<std::string> args = {"osslsigncode", "verify", "-in", PathToUtf8(installer_)};
    if (!request_.sign.ca.empty()) args.insert(args.end(), {"-CAfile", request_.sign.ca});
    if (Problem p = RunOsslsigncode(args, request_.stop); !p.empty()) {
      return p.code == ProblemCode::kInterrupted ? Interrupted() : Fail(EXIT_RELEASE_SIGN_FAILED, p);
    }
  }
  // Repeats the verify through the installer and not the folder, which covers what packing and
  // signing did to the payloads. No counts are asked for, as VerifyFolder has them already.
  if (int code = VerifyOnOlds(request_, PathToUtf8(installer_), ReleaseStep::kCheck, tell_, nullptr);
      code != 0) {
    if (code == EXIT_RELEASE_INTERRUPTED) return Interrupted();
    return Fail(code, Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, "verify of " + name_,
                              "an OLD does not become NEW"));
  }
  tell_.End(ReleaseStep::kCheck, std::string("checksum") + (request_.sign.Asked() ? ", signature" : "") +
                                     " and verify on every OLD pass");
  return true;
}

// The file that ships, installed by the real installer on a copy of each OLD.
bool ReleaseRun::ProveOnOlds() {
  // Filled before the test for kNone, because WriteOutputs and release.json go through olds_ even
  // when no proof runs. The versions must come in the order of the old roots.
  for (const PackedVersion v : plan_.versions) olds_.push_back({v, false, 0});
  if (request_.prove == ProveMode::kNone) {
    onEvent_(release_event::Skip{ReleaseStep::kProve, "--prove none: the file that ships was not installed"});
    return !Stopped() || Interrupted();
  }
  tell_.Begin(ReleaseStep::kProve);
  const std::vector<std::string> successTexts = SuccessTexts(image_);
  for (size_t i = 0; i < olds_.size(); ++i) {
    if (!ProveOn(i, successTexts)) return false;
    onEvent_(release_event::Progress{ReleaseStep::kProve, i + 1, olds_.size()});
  }
  // Ends the session once the last OLD is done. On the early returns above, the destructor of the
  // session does it.
  session_.Close();
  tell_.End(ReleaseStep::kProve, "the installer brought every OLD to NEW");
  return !Stopped() || Interrupted();
}

bool ReleaseRun::ProveOn(size_t i, const std::vector<std::string>& successTexts) {
  std::error_code error;
  // A steady clock, so that a change of the system time during the install cannot distort the
  // seconds told below.
  const auto started = std::chrono::steady_clock::now();
  const std::string version = VersionText(olds_[i].version);
  ProofRequest proof;
  proof.driver = driver_;
  proof.installer = installer_;
  proof.installerName = name_;
  proof.oldRoot = request_.build.oldRoots[i];
  proof.newRoot = request_.build.newRoot;
  proof.target = plan_.config.target;
  proof.ignore = request_.tuning.ignore;
  proof.writesGameIni = request_.tuning.includeGameIni;
  proof.successTexts = successTexts;
  proof.work = work_ / version;
  proof.stop = request_.stop;
  const ProofOutcome outcome = Prove(session_, proof);
  if (outcome.interrupted || Stopped()) return Interrupted();
  if (!outcome.passed) {
    for (const std::string& line : outcome.events) tell_.Detail(ReleaseStep::kProve, line);
    // What it saw stays for the publisher, under a name of its own.
    const fs::path kept = parent_ / (leaf_ + ".proof-failed");
    fs::remove_all(kept, error);
    fs::rename(work_, kept, error);
    // If the rename failed, the files are still in the work folder, and the message must name the
    // place where they really are.
    const fs::path tree = (error ? work_ : kept) / version;
    // Without this the work folder would be deleted at the end of the run, and after a failed
    // rename the evidence with it.
    workTemporary_.Keep();
    std::string named = PathToUtf8(tree / "game") + ", " + PathToUtf8(tree / "driver.jsonl");
    if (!outcome.dialogPng.empty()) named += ", " + PathToUtf8(tree / "dialog.png");
    if (!outcome.resultPng.empty()) named += ", " + PathToUtf8(tree / "result.png");
    return Fail(EXIT_RELEASE_PROOF_FAILED, Problem(ProblemCode::kProofFailed, Side::kNone,
                                                   request_.build.oldRoots[i], outcome.why, named));
  }
  // The screenshots move out of the work folder, which is deleted at the end, into proof/<version>
  // of the release. A move that fails does not end the release.
  const fs::path shots = staging_ / "proof" / version;
  fs::create_directories(shots, error);
  fs::rename(outcome.dialogPng, shots / "dialog.png", error);
  fs::rename(outcome.resultPng, shots / "result.png", error);
  olds_[i].proved = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[128];
  std::snprintf(line, sizeof line, "%s: installed by the real installer in %.1f s", version.c_str(), seconds);
  tell_.Detail(ReleaseStep::kProve, line);
  return true;
}

// SHA256SUMS, release.json and the report page, into the staged folder.
bool ReleaseRun::WriteOutputs() {
  tell_.Begin(ReleaseStep::kWrite);
  PatchSource folder;
  if (Problem p = OpenPatchFolder(patchDir_, folder); !p.empty()) {
    return Fail(EXIT_RELEASE_BAD_OUTPUT,
                Problem(ProblemCode::kReleaseCheckFailed, Side::kNone, "patch", std::move(p.detail)));
  }
  for (size_t i = 0; i < olds_.size(); ++i)
    olds_[i].spaceNeeded = SpaceNeeded(request_.build.oldRoots[i], folder);
  // Taken from the signed and checked file. This also sets result_.size, so it has to come before
  // the JSON and the report, which both use the two values.
  result_.sha256 = DigestOfFile(installer_, result_.size);
  const std::string json =
      ReleaseJson(request_, plan_, summary_, records_, name_, result_.size, result_.sha256, olds_);
  // The patch report page, of the patch as qpatch report reads it and what
  // only the build knows.
  InspectReport report = Inspect(folder);
  // The report was read from the patch folder, so the size and digest of the installer are put in
  // by hand.
  report.imageSize = result_.size;
  report.imageSha256 = result_.sha256;
  BuildFacts facts{&summary_, {}, request_.build.newRoot};
  for (size_t i = 0; i < olds_.size(); ++i)
    facts.oldTrees.push_back({request_.build.oldRoots[i], olds_[i].version});
  if (Problem p = WriteReportPage(staging_ / "report.html", {name_, &report, &facts}); !p.empty()) {
    return Fail(EXIT_RELEASE_BAD_OUTPUT, p);
  }
  if (!WriteWholeFile(staging_ / kDigestFileName, MakeDigestText({{result_.sha256, name_}})) ||
      !WriteWholeFile(staging_ / "release.json", json)) {
    return Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(staging_),
                                                 {}, {}, ErrnoText(errno)));
  }
  return true;
}

// The one rename that makes the release; an earlier one (--force) is kept
// until then, and put back if the rename fails.
bool ReleaseRun::Publish() {
  std::error_code error;
  {
    // Between the two renames below no release stands at the final place. Interrupts are held back
    // for this block, so that a stop cannot end the program in that gap.
    const InterruptsHeld held;
    const fs::path earlier = parent_ / ("." + leaf_ + ".qpatch-release-old");
    // A folder cannot be renamed onto one that has files in it, so a leftover of this name has to
    // go first.
    fs::remove_all(earlier, error);
    const bool replacing = fs::exists(finalDir_, error);
    if (replacing) fs::rename(finalDir_, earlier, error);
    if (!error) fs::rename(staging_, finalDir_, error);
    if (error) {
      if (replacing) fs::rename(earlier, finalDir_, error);
      return Fail(EXIT_RELEASE_BAD_OUTPUT, Problem(ProblemCode::kCannotCreate, Side::kNone,
                                                   request_.releaseDir, {}, {}, error.message()));
    }
    // Only after the rename: staging is now the release, and up to this point a failure should
    // still have it removed.
    stagingTemporary_.Keep();
    fs::remove_all(earlier, error);
  }
  // Set only once the folder is in place, so a path in the result means a published installer.
  result_.installer = PathToUtf8(finalDir_ / PathFromUtf8(name_));
  result_.proved = request_.prove != ProveMode::kNone;
  // Closes the step that WriteOutputs began; the write step spans both methods, and its end is
  // told only when the release is visible.
  tell_.End(ReleaseStep::kWrite, PathToUtf8(finalDir_));
  return true;
}

}  // namespace

ReleaseResult Release(const ReleaseRequest& request, const Events& onEvent) {
  ReleaseResult result;
  ReleaseRun run(request, onEvent, result);
  using Step = bool (ReleaseRun::*)();
  // The order is a contract. Build needs the folders of Stage, Pack needs the plan, CheckShipped
  // needs the name Sign gave the file, and WriteOutputs needs olds_ from ProveOnOlds. Publish must
  // stay last.
  constexpr Step kSteps[] = {&ReleaseRun::RefuseEarly,  &ReleaseRun::Stage,       &ReleaseRun::Build,
                             &ReleaseRun::VerifyFolder, &ReleaseRun::Pack,        &ReleaseRun::Sign,
                             &ReleaseRun::CheckShipped, &ReleaseRun::ProveOnOlds, &ReleaseRun::WriteOutputs,
                             &ReleaseRun::Publish};
  for (const Step step : kSteps) {
    if (!(run.*step)()) break;
  }
  return result;
}

}  // namespace qpatch::authoring
