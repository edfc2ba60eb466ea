// The verifier: the copy of an old tree, the gate, the install through the
// installer's applier and the comparison with NEW, told as events.
#include "authoring/verify/verifier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <span>

#include "authoring/builder/patch_builder.h"
#include "authoring/builder/record_names.h"
#include "authoring/ship/game_ini.h"
#include "authoring/ship/pack.h"
#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_source.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "authoring/system/temporary_paths.h"
#include "authoring/verify/apply_payloads.h"
#include "format/config.h"
#include "format/gate.h"
#include "format/name_case.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "format/utf16.h"
#include "patch/apply_records.h"
#include "patch/decode_ahead.h"
#include "pe/image_checksum.h"
#include "pe/image_file.h"

namespace qpatch::authoring {

const char* VerdictText(int code) {
  static constexpr const char* kVerdict[] = {"identical", "NOT identical", "cannot be verified",
                                             "the installer would ask or refuse", "interrupted"};
  static_assert(EXIT_VERIFY_IDENTICAL == 0 && EXIT_VERIFY_DIFFERENT == 1 && EXIT_VERIFY_UNUSABLE == 2 &&
                EXIT_VERIFY_GATE_STOPS == 3 && EXIT_VERIFY_INTERRUPTED == 4);
  return code >= 0 && code < 5 ? kVerdict[code] : "cannot be verified";
}

namespace {

using Events = std::function<void(const VerifyEvent&)>;

// A failure, told as the run's error event; its exit code is the result.
struct Failing {
  const Events& events;

  int operator()(int code, ProblemCode failure, Side side = Side::kNone, std::string path = {},
                 std::string detail = {}, std::string reason = {}) const {
    return (*this)(code, Problem(failure, side, std::move(path), std::move(detail), {}, std::move(reason)));
  }
  int operator()(int code, Problem problem) const {
    events(verify_event::Error{code, std::move(problem)});
    return code;
  }
};

// One old tree's part of the request.
struct TreeRun {
  const VerifyRequest& request;
  std::string oldRoot;
  std::optional<std::string> work;
  Failing fail;
  const Events& events;

  bool Stopped() const { return request.stop != nullptr && request.stop->load(); }
};

// Whether a --work folder holds something (it must be empty or missing).
bool HoldsSomething(const fs::path& work) {
  std::error_code error;
  return fs::exists(work, error) && !fs::is_empty(work, error);
}

// A scratch folder that goes with the object unless the user named it.
class Scratch {
 public:
  // 0, or the failure's exit code (told).
  int Make(const std::optional<std::string>& wanted, const Failing& fail) {
    std::error_code error;
    if (wanted) {
      path_ = PathFromUtf8(*wanted);
      if (HoldsSomething(path_)) {
        return fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kWorkNotEmpty, Side::kWorkCopy, *wanted);
      }
      fs::create_directories(path_, error);
      if (!error) return 0;
      return fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kCannotCreate, Side::kWorkCopy, *wanted, {},
                  error.message());
    }
    std::random_device random;
    const fs::path base = fs::temp_directory_path(error);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / ("qpatch-verify-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) {
        path_ = candidate;
        temporary_.Register(path_, TemporaryKind::kFolder);
        return 0;
      }
    }
    return fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kNoScratch, Side::kWorkCopy, PathToUtf8(base));
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  Temporary temporary_;  // registered when verify made the folder
};

std::string Reason() { return ErrnoText(errno); }

// One file, piece by piece so that a stop request is seen within a piece; a
// failure names the side it happened on, since a full disk under the work
// copy is not a fault of OLD, and the system's reason is taken before
// anything else can change errno.
int CopyFile(const TreeRun& run, const fs::path& from, const fs::path& to, std::vector<uint8_t>& piece,
             std::vector<fs::path>& readOnly) {
  const auto oldFails = [&](ProblemCode failure) {
    std::string why = Reason();
    return run.fail(EXIT_VERIFY_UNUSABLE, failure, Side::kOld, PathToUtf8(from), {}, std::move(why));
  };
  InputFile in;
  OutputFile out;
  const auto copyFails = [&](ProblemCode failure) {
    return run.fail(EXIT_VERIFY_UNUSABLE, failure, Side::kWorkCopy, PathToUtf8(to), {}, out.ErrorText());
  };
  if (!in.Open(from)) return oldFails(ProblemCode::kCannotOpen);
  if (!out.Create(to)) return copyFails(ProblemCode::kCannotCreate);
  for (;;) {
    if (run.Stopped()) return run.fail(EXIT_VERIFY_INTERRUPTED, ProblemCode::kInterrupted);
    errno = 0;
    const size_t n = in.Read(piece);
    if (n == 0 && errno != 0) return oldFails(ProblemCode::kCannotRead);
    if (n == 0) break;
    if (!out.Write({piece.data(), n})) return copyFails(ProblemCode::kCannotWrite);
  }
  if (!out.Close()) return copyFails(ProblemCode::kCannotWrite);
  // A read-only file of OLD stays so in the copy: the installer cannot
  // write it, and the check before the first write says so.
  std::error_code error;
  const fs::perms mode = fs::status(from, error).permissions();
  if (!error && (mode & fs::perms::owner_write) == fs::perms::none) {
    fs::permissions(to, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, error);
    if (!error) readOnly.push_back(to);
  }
  return 0;
}

// The copies made read-only, made writable again when the tree is done so
// that the copy can be removed (Windows deletes no read-only file).
struct ReadOnlyCopies {
  std::vector<fs::path> paths;
  ReadOnlyCopies() = default;
  ReadOnlyCopies(const ReadOnlyCopies&) = delete;
  ReadOnlyCopies& operator=(const ReadOnlyCopies&) = delete;
  ~ReadOnlyCopies() {
    std::error_code error;
    for (const fs::path& path : paths)
      fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
  }
};

int CopyTree(const TreeRun& run, const fs::path& from, const TreeScan& scan, const fs::path& to,
             ReadOnlyCopies& readOnly) {
  std::error_code error;
  for (const std::string& folder : scan.folders) {
    fs::create_directories(to / PathFromUtf8(folder), error);
    if (error) {
      return run.fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kCannotCreate, Side::kWorkCopy,
                      PathToUtf8(to / PathFromUtf8(folder)), {}, error.message());
    }
  }
  std::vector<uint8_t> piece(1 << 20);
  // Names of one file in OLD stay one file in the copy, so that a write
  // through one name lands on the others as the install's would.
  std::map<std::pair<uint64_t, uint64_t>, fs::path> linked;  // by identity: the first copy
  for (const TreeFile& file : scan.files) {
    const fs::path source = from / PathFromUtf8(file.name), copy = to / PathFromUtf8(file.name);
    FileIdentity identity;
    if (IdentityOfLinkedFile(source, identity)) {
      const auto [first, isFirst] = linked.emplace(std::pair{identity.volume, identity.file}, copy);
      if (!isFirst) {
        fs::create_hard_link(first->second, copy, error);
        if (error) {
          return run.fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kCannotLink, Side::kWorkCopy, PathToUtf8(copy),
                          PathToUtf8(first->second), error.message());
        }
        continue;
      }
    }
    if (int code = CopyFile(run, source, copy, piece, readOnly.paths); code != 0) return code;
  }
  return 0;
}

// Whether any record names Bin/game.ini; false also when a record is
// malformed (the apply then reports it).
bool PatchWritesGameIni(std::span<const uint8_t> blob) {
  PatchRecord record;
  RecordCursor cursor(blob.data(), static_cast<uint32_t>(blob.size()));
  while (!cursor.AtEnd()) {
    if (cursor.Next(&record) != FAULT_NONE) return false;
    std::string name;
    (void)AppendUtf8(RecordName(record), name, true);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (IsGameIni(name)) return true;
  }
  return false;
}

int Apply(const TreeRun& run, const fs::path& root, const std::vector<PayloadBytes>& payloads,
          PackedVersion base, bool& writesGameIni) {
  std::u16string gameRoot;
  if (!AppendUtf16(PathToUtf8(root), gameRoot)) {
    return run.fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kNotUtf8, Side::kWorkCopy);
  }
  gameRoot += kPathSeparator;
  uint64_t total = 0;
  for (const PayloadBytes& payload : payloads) {
    total += payload.bytes.size();
    writesGameIni = writesGameIni || PatchWritesGameIni(payload.bytes);
  }
  // The installer's worker checks the game before its first write; a
  // tree it refuses there is not one the patch installs on.
  if (FirstWriteRefusal refused = CheckBeforeApply(gameRoot, run.oldRoot, payloads, base);
      refused.result != APPLY_OK) {
    refused.problem.side = Side::kOld;
    return run.fail(EXIT_VERIFY_GATE_STOPS, std::move(refused.problem));
  }
  ApplyProgress progress{};
  progress.bytesPerStep = BytesPerStep(total);
  FolderNames folders;
  const ApplyContext context{.gameRoot = gameRoot,
                             .files = &kNativeFileOps,
                             .filesContext = &folders,
                             .step = nullptr,
                             .stepContext = nullptr,
                             .cancelRequested = run.request.stop,
                             .progress = &progress,
                             .position = nullptr,
                             .decodeThreads = run.request.jobs.ForDecoders()};
  const ApplyStop stop = ApplyPayloads(
      context, payloads, {},
      [&](size_t i, uint32_t records) {
        run.events(verify_event::Applied{PathToUtf8(PathFromUtf8(payloads[i].name).filename()), records});
      },
      pe::ReleaseMappedPages);
  if (stop.result == APPLY_CANCELLED) return run.fail(EXIT_VERIFY_INTERRUPTED, ProblemCode::kInterrupted);
  if (stop.result != APPLY_OK) {
    // The payload is named for the record; a target that cannot be opened
    // or written is one of the work copy.
    const bool target = stop.result == APPLY_OPEN_FAILED || stop.result == APPLY_WRITE_FAILED;
    Problem problem = stop.problem;
    if (target) {
      problem.code = ProblemCode::kApplyFailedOnTarget;
      problem.side = Side::kWorkCopy;
    }
    problem.path = PathToUtf8(root);
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(problem));
  }
  return EXIT_VERIFY_IDENTICAL;
}

// The parts of a run that every old tree shares.
struct VerifyInputs {
  const std::string* configText;
  PatchConfigFields config;
  std::vector<PayloadBytes> payloads;
  TreeScan newScan;
};

int Compare(const TreeRun& run, const fs::path& game, const TreeScan& newScan, const TreeScan& resultScan,
            bool writesGameIni);

// Opens the patch verify installs, a folder or, being a file, an installer
// (OpenPatchSource), which is refused when its image checksum does not
// match: the installer would not start. Its problem names the patch as the
// user gave it.
Problem OpenVerifyPatch(const std::string& path, PatchSource& patch) {
  Problem problem = OpenPatchSource(PathFromUtf8(path), patch);
  if (problem.empty() && patch.installer) problem = ChecksumProblem(patch.SumChecksum());
  if (!problem.empty()) {
    problem.side = Side::kPatch;
    problem.path = path;
  }
  return problem;
}

// One old tree: copied, gated, patched and compared with NEW.
int VerifyTree(const TreeRun& run, const VerifyInputs& in) {
  const VerifyRequest& request = run.request;
  const PatchConfigFields& config = in.config;
  const TreeScan& newScan = in.newScan;
  TreeScan oldScan, resultScan;
  if (Problem p = ScanTree(PathFromUtf8(run.oldRoot), request.ignore, oldScan); !p.empty()) {
    p.side = Side::kOld;
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  // The version the installer would read in OLD, named at OLD when it
  // cannot be read; the copy holds the same bytes until the patch is applied.
  std::optional<std::string> oldIni;
  if (Problem p = ReadGameIni(PathFromUtf8(run.oldRoot), Side::kOld, oldIni); !p.empty()) {
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  // A pattern that leaves nothing out is most likely mistyped, and the
  // comparison then counts what it was meant to leave out.
  for (size_t i = 0; i < request.ignore.size(); ++i) {
    if (!oldScan.ignoreMatched[i] && !newScan.ignoreMatched[i]) {
      run.events(verify_event::Warning{Problem(ProblemCode::kIgnoreMatchesNothing, Side::kNone, {}, request.ignore[i])});
    }
  }
  Scratch scratch;
  if (int code = scratch.Make(run.work, run.fail); code != 0) return code;
  const fs::path& game = scratch.path();
  ReadOnlyCopies readOnly;  // after scratch: writable again before it is removed
  if (int code = CopyTree(run, PathFromUtf8(run.oldRoot), oldScan, game, readOnly); code != 0) return code;

  const fs::path ini = FoundAsWindows(game / PathFromUtf8(kGameIniName));
  GateInputs gate;
  gate.gameExeExists = ExistsAsInstallerSees(game, kGameExePath);
  gate.installed = InstalledVersion(oldIni);
  gate.configText = in.configText;
  const GateDecision decision = DecideGate(gate);
  run.events(verify_event::Gate{decision.installed, decision.outcome == GateOutcome::kGoOn,
                                GateDecisionText(decision)});
  if (decision.outcome != GateOutcome::kGoOn) return run.fail(EXIT_VERIFY_GATE_STOPS, ProblemCode::kGateStops);

  bool writesGameIni = false;
  if (int code = Apply(run, game, in.payloads, config.base, writesGameIni); code != EXIT_VERIFY_IDENTICAL)
    return code;
  std::optional<std::string> patchedIni;  // as the patch left it, which may carry its own
  if (Problem p = ReadGameIni(game, Side::kWorkCopy, patchedIni); !p.empty()) {
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  const std::string written = WithTargetVersion(patchedIni.value_or(""), config.target);
  if (!WriteWholeFile(ini, written)) {
    return run.fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kVersionNotRecorded, Side::kWorkCopy, PathToUtf8(ini));
  }

  if (Problem p = ScanTree(game, request.ignore, resultScan); !p.empty()) {
    p.side = Side::kWorkCopy;
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  return Compare(run, game, newScan, resultScan, writesGameIni);
}

// The patched copy against NEW, file by file and folder by folder, each
// name matched by its NameKey as Windows matches names: a file whose case
// alone differs is the same file (Windows keeps the old name when a patch
// writes it under the new one).
int Compare(const TreeRun& run, const fs::path& game, const TreeScan& newScan, const TreeScan& resultScan,
            bool writesGameIni) {
  const VerifyRequest& request = run.request;
  std::map<std::string, const std::string*> resultFiles, resultFolders;
  for (const TreeFile& f : resultScan.files) resultFiles.emplace(NameKey(f.name), &f.name);
  for (const std::string& f : resultScan.folders) resultFolders.emplace(NameKey(f), &f);
  uint64_t differences = 0;
  auto differ = [&](const std::string& text) {
    run.events(verify_event::Differs{text});
    ++differences;
  };
  auto noteCase = [&](const std::string& mine, const std::string& theirs) {
    if (mine != theirs) run.events(verify_event::Case{mine, theirs});
  };
  std::set<std::string> newFiles, newFolders;
  for (const TreeFile& f : newScan.files) {
    if (run.Stopped()) return run.fail(EXIT_VERIFY_INTERRUPTED, ProblemCode::kInterrupted);
    newFiles.insert(NameKey(f.name));
    const auto found = resultFiles.find(NameKey(f.name));
    if (found == resultFiles.end()) {
      differ(f.name + ": missing after the install");
      continue;
    }
    noteCase(*found->second, f.name);
    const fs::path mine = game / PathFromUtf8(*found->second);
    const fs::path theirs = PathFromUtf8(request.newRoot) / PathFromUtf8(f.name);
    if (IsGameIni(f.name) && !writesGameIni) {
      std::optional<std::string> mineIni, theirIni;
      if (Problem p = ReadGameIni(game, Side::kWorkCopy, mineIni); !p.empty()) {
        return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
      }
      if (Problem p = ReadGameIni(PathFromUtf8(request.newRoot), Side::kNew, theirIni); !p.empty()) {
        return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
      }
      const PackedVersion got = InstalledVersion(mineIni);
      const PackedVersion want = InstalledVersion(theirIni);
      if (got != want) {
        differ(f.name + ": VERSION reads as " + VersionText(got) + ", NEW's as " + VersionText(want));
      }
      continue;
    }
    const FileComparison comparison = CompareFiles(mine, theirs);
    if (comparison.unreadable != 0) {
      const bool newSide = comparison.unreadable == 2;
      return run.fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kCannotRead, newSide ? Side::kNew : Side::kWorkCopy,
                      PathToUtf8(newSide ? theirs : mine), {}, comparison.reason);
    }
    if (const int64_t at = comparison.firstDifference; at >= 0) {
      FileStamp a{}, b{};
      (void)StampOf(mine, a);
      (void)StampOf(theirs, b);
      differ(f.name + ": first difference at byte " + std::to_string(at) + " (" + std::to_string(a.size) +
             " bytes after the install, " + std::to_string(b.size) + " in NEW)");
    }
  }
  // What a patch cannot do: delete a file or folder of OLD, or create a
  // folder that holds no file.
  uint64_t leftBehind = 0, notCreated = 0;
  std::set<std::string> holdingLeftBehind;  // keys of the folders above a file left behind
  for (const TreeFile& f : resultScan.files) {
    const std::string key = NameKey(f.name);
    if (newFiles.contains(key)) continue;
    if (IsGameIni(f.name) && !writesGameIni) {
      differ(f.name + ": the installer records the version here, but NEW has no such file");
      continue;
    }
    run.events(verify_event::LeftBehind{f.name});
    ++leftBehind;
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      holdingLeftBehind.insert(key.substr(0, slash));
    }
  }
  for (const std::string& folder : newScan.folders) {
    const std::string key = NameKey(folder);
    newFolders.insert(key);
    const auto found = resultFolders.find(key);
    if (found != resultFolders.end()) {
      noteCase(*found->second + "/", folder + "/");
      continue;
    }
    run.events(verify_event::NotCreated{folder + "/"});
    ++notCreated;
  }
  for (const std::string& folder : resultScan.folders) {
    const std::string key = NameKey(folder);
    if (newFolders.contains(key) || holdingLeftBehind.contains(key)) continue;
    run.events(verify_event::LeftBehind{folder + "/"});
    ++leftBehind;
  }
  if (run.work) run.events(verify_event::Work{PathToUtf8(game)});
  const bool exact = differences == 0 && leftBehind == 0 && notCreated == 0;
  const bool accepted = !exact && differences == 0 && request.allowLeftBehind;
  const int code = exact || accepted ? EXIT_VERIFY_IDENTICAL : EXIT_VERIFY_DIFFERENT;
  run.events(verify_event::Result{exact || accepted, differences, leftBehind, notCreated, newScan.files.size(), code});
  return code;
}

// Everything before the first tree: the request's folders, the patch read
// and judged, NEW scanned. 0, or the failure's exit code (told).
int Prepare(const VerifyRequest& request, const Events& events, PatchSource& patch, VerifyInputs& in) {
  const Failing fail{events};
  std::vector<std::pair<Side, const std::string*>> trees;
  for (const std::string& root : request.oldRoots) trees.emplace_back(Side::kOld, &root);
  trees.emplace_back(Side::kNew, &request.newRoot);
  // A copy inside a tree would be scanned with it by the next build or
  // verify, and one inside the patch folder packed with it.
  if (request.work) {
    auto inputs = trees;
    inputs.emplace_back(Side::kPatch, &request.patch);
    for (const auto& [side, path] : inputs) {
      if (LiesInside(PathFromUtf8(*request.work), PathFromUtf8(*path))) {
        static constexpr const char* kLabel[] = {"", "OLD", "NEW", "", "PATCH_DIR"};
        return fail(EXIT_USAGE, ProblemCode::kWorkInside, side, *request.work,
                    std::string(kLabel[static_cast<int>(side)]) + " (" + *path + ")");
      }
    }
    if (HoldsSomething(PathFromUtf8(*request.work))) {
      return fail(EXIT_USAGE, ProblemCode::kWorkInUse, Side::kWorkCopy, *request.work);
    }
  }
  // Every input is there before anything is told about the patch.
  std::error_code error;
  for (const auto& [side, root] : trees) {
    if (!fs::is_directory(PathFromUtf8(*root), error)) {
      return fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kNoSuchTree, side, *root);
    }
  }
  if (Problem p = OpenVerifyPatch(request.patch, patch); !p.empty())
    return fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  // Nothing is installed from a patch the installer could not install from;
  // the install decodes every block itself.
  JudgeRequest judge = patch.Request({.installs = true});
  judge.hash = patch.digests.has_value();
  const PatchVerdict verdict = JudgePatch(judge);
  for (const Problem& w : verdict.warnings) events(verify_event::Warning{w});
  if (!verdict.installs()) {
    for (const Problem& p : verdict.problems) events(verify_event::Problem{p});
    return fail(EXIT_VERIFY_UNUSABLE, ProblemCode::kPatchRefused, Side::kPatch, request.patch);
  }
  in.configText = &patch.config;
  in.config = ParsePatchConfigFields(patch.config);
  for (size_t i = 0; i < patch.payloads.size(); ++i)
    in.payloads.push_back({patch.PayloadLabel(i), patch.payloads[i]});
  events(verify_event::Config{in.config.target, RuleName(in.config.rule), in.config.base,
                              patch.config.substr(in.config.descriptionOffset)});
  if (Problem p = ScanTree(PathFromUtf8(request.newRoot), request.ignore, in.newScan); !p.empty()) {
    p.side = Side::kNew;
    return fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  // Compared once the patch is applied: named now if it cannot be read.
  std::optional<std::string> newIni;
  if (Problem p = ReadGameIni(PathFromUtf8(request.newRoot), Side::kNew, newIni); !p.empty()) {
    return fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  return 0;
}

}  // namespace

VerifyResult Verify(const VerifyRequest& request, const std::function<void(const VerifyEvent&)>& onEvent) {
  VerifyResult result;
  PatchSource patch;
  VerifyInputs in{};
  if (request.oldRoots.empty()) {
    result.code = EXIT_USAGE;
    return result;
  }
  if (int code = Prepare(request, onEvent, patch, in); code != 0) {
    result.code = code;
    return result;
  }
  const bool several = request.oldRoots.size() > 1;
  // Each old tree on a copy of its own (under --work, one folder each), then
  // a verdict per tree; the result is that of the first tree that is not
  // brought to NEW.
  for (size_t i = 0; i < request.oldRoots.size(); ++i) {
    TreeRun run{request, request.oldRoots[i], request.work, Failing{onEvent}, onEvent};
    if (several && request.work) run.work = PathToUtf8(PathFromUtf8(*request.work) / ("old-" + std::to_string(i + 1)));
    if (several) onEvent(verify_event::Tree{run.oldRoot});
    result.trees.push_back({run.oldRoot, VerifyTree(run, in)});
    if (result.trees.back().code == EXIT_VERIFY_INTERRUPTED) {
      result.code = EXIT_VERIFY_INTERRUPTED;
      return result;
    }
  }
  for (const TreeVerdict& tree : result.trees) {
    if (several) onEvent(verify_event::Verdict{tree.old, tree.code});
    if (result.code == EXIT_VERIFY_IDENTICAL) result.code = tree.code;
  }
  return result;
}

int CompareWithNew(const VerifyRequest& request, const std::string& game, bool writesGameIni,
                   const std::function<void(const VerifyEvent&)>& onEvent) {
  const TreeRun run{request, game, std::nullopt, Failing{onEvent}, onEvent};
  TreeScan newScan, resultScan;
  if (Problem p = ScanTree(PathFromUtf8(request.newRoot), request.ignore, newScan); !p.empty()) {
    p.side = Side::kNew;
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  if (Problem p = ScanTree(PathFromUtf8(game), request.ignore, resultScan); !p.empty()) {
    p.side = Side::kWorkCopy;
    return run.fail(EXIT_VERIFY_UNUSABLE, std::move(p));
  }
  return Compare(run, PathFromUtf8(game), newScan, resultScan, writesGameIni);
}

}  // namespace qpatch::authoring
