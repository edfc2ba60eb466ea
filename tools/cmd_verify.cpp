// qpatch verify OLD [OLD...] NEW PATCH [--work DIR]: installs a patch
// folder or a packed installer on a copy of each OLD the way the installer
// would (its own checks and the judge's first, then the gate, payloads in id
// order through the same applier, VERSION written last) and compares the
// result with NEW byte for byte, one verdict per old tree.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/config.h"
#include "format/gate.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "patch/apply_records.h"
#include "patch/decode_ahead.h"
#include "format/name_case.h"
#include "format/utf16.h"
#include "pe/image_checksum.h"
#include "tools/apply_payloads.h"
#include "tools/command.h"
#include "tools/file_io.h"
#include "tools/game_ini.h"
#include "tools/pack.h"
#include "tools/patch_check.h"
#include "tools/patch_builder.h"
#include "tools/platform.h"
#include "tools/record_text.h"
#include "tools/temporary_paths.h"

namespace qpatch::tools {
namespace {

struct VerifyOptions {
  std::vector<std::string> paths;  // the old trees, NEW, PATCH_DIR
  std::string oldRoot, newRoot, patchDir;
  std::optional<std::string> work;
  std::vector<std::string> ignore;
  uint32_t threads = 0;  // decoder threads; 0: all cores
  bool json = false;
  bool allowLeftBehind = false;
};

// What verify tells, as text lines or, with json, as one JSON object per
// line with its "event"; failures go to stderr either way.
class Out {
 public:
  explicit Out(bool json) : json_(json) {}

  // fields: the JSON members after "event", each with a leading comma.
  void Event(const char* event, const std::string& fields, const std::string& text) {
    if (json_) {
      std::printf("{\"event\":\"%s\"%s}\n", event, fields.c_str());
    } else {
      std::printf("%s\n", text.c_str());
    }
  }

  int Fail(int code, const std::string& message) {
    if (json_) Event("error", ",\"code\":" + std::to_string(code) + ",\"message\":" + JsonString(message), "");
    std::fflush(stdout);
    std::fprintf(stderr, "qpatch verify: %s\n", message.c_str());
    return code;
  }

  bool json() const { return json_; }

 private:
  bool json_;
};

// Why a --work folder cannot take the copy: it holds something.
std::string WorkFolderProblem(const fs::path& work) {
  std::error_code error;
  if (fs::exists(work, error) && !fs::is_empty(work, error)) return "the work folder must be empty or missing";
  return "";
}

// A scratch folder that goes with the object unless the user named it.
class Scratch {
 public:
  std::string Make(const std::optional<std::string>& wanted) {
    std::error_code error;
    if (wanted) {
      path_ = PathFromUtf8(*wanted);
      if (std::string e = WorkFolderProblem(path_); !e.empty()) return *wanted + ": " + e;
      fs::create_directories(path_, error);
      return error ? *wanted + ": cannot be created (" + error.message() + ")" : "";
    }
    std::random_device random;
    const fs::path base = fs::temp_directory_path(error);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / ("qpatch-verify-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) {
        path_ = candidate;
        temporary_.Register(path_, TemporaryKind::kFolder);
        return "";
      }
    }
    return "no scratch folder can be made in " + PathToUtf8(base);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  Temporary temporary_;  // registered when verify made the folder
};

// Set by Ctrl-C or SIGTERM; the copy, the applier and the comparison stop
// at their next piece, and the temporary copy goes with its Scratch's
// Temporary.
std::atomic<bool> gStopRequested{false};

std::string Interrupted() { return "interrupted"; }

std::string Reason() { return std::strerror(errno); }

// One file, piece by piece so that a stop request is seen within a piece; a
// failure names the side it happened on, since a full disk under the work
// copy is not a fault of OLD.
std::string CopyFile(const fs::path& from, const fs::path& to, std::vector<uint8_t>& piece) {
  InputFile in;
  OutputFile out;
  if (!in.Open(from)) return "OLD: " + PathToUtf8(from) + ": cannot be opened (" + Reason() + ")";
  if (!out.Create(to)) return "work copy: " + PathToUtf8(to) + ": cannot be created (" + Reason() + ")";
  for (;;) {
    if (gStopRequested) return Interrupted();
    errno = 0;
    const size_t n = in.Read(piece);
    if (n == 0 && errno != 0) return "OLD: " + PathToUtf8(from) + ": cannot be read (" + Reason() + ")";
    if (n == 0) break;
    if (!out.Write({piece.data(), n})) {
      return "work copy: " + PathToUtf8(to) + ": cannot be written (" + Reason() + ")";
    }
  }
  if (!out.Close()) return "work copy: " + PathToUtf8(to) + ": cannot be written (" + Reason() + ")";
  return "";
}

std::string CopyTree(const fs::path& from, const TreeScan& scan, const fs::path& to) {
  std::error_code error;
  for (const std::string& folder : scan.folders) {
    fs::create_directories(to / PathFromUtf8(folder), error);
    if (error) {
      return "work copy: " + PathToUtf8(to / PathFromUtf8(folder)) + ": cannot be created (" + error.message() + ")";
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
          return "work copy: " + PathToUtf8(copy) + ": cannot be linked to " + PathToUtf8(first->second) +
                 " as in OLD (" + error.message() + ")";
        }
        continue;
      }
    }
    const std::string e = CopyFile(source, copy, piece);
    if (!e.empty()) return e;
  }
  return "";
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

int Apply(Out& out, const fs::path& root, const std::vector<PayloadBytes>& payloads, uint32_t threads,
          bool& writesGameIni) {
  std::u16string gameRoot;
  if (!AppendUtf16(PathToUtf8(root), gameRoot)) return out.Fail(EXIT_VERIFY_UNUSABLE, "the work folder's name is not UTF-8");
  gameRoot += kPathSeparator;
  uint64_t total = 0;
  for (const PayloadBytes& payload : payloads) {
    total += payload.bytes.size();
    writesGameIni = writesGameIni || PatchWritesGameIni(payload.bytes);
  }
  ApplyProgress progress{};
  progress.bytesPerStep = static_cast<int32_t>(std::min<uint64_t>(total / 100, INT32_MAX));
  const ApplyContext context{.gameRoot = gameRoot, .files = &kNativeFileOps, .filesContext = nullptr,
                             .step = nullptr, .stepContext = nullptr, .cancelRequested = &gStopRequested,
                             .progress = &progress, .position = nullptr,
                             .decodeThreads = threads > 0 ? threads : MachineCores()};
  const ApplyStop stop = ApplyPayloads(context, payloads, {}, [&](size_t i, uint32_t records) {
    const std::string name = PathToUtf8(PathFromUtf8(payloads[i].name).filename());
    out.Event("applied", ",\"payload\":" + JsonString(name) + ",\"records\":" + std::to_string(records),
              "applied " + name + ": " + std::to_string(records) + " records");
  });
  if (stop.result == APPLY_CANCELLED) return out.Fail(EXIT_VERIFY_INTERRUPTED, Interrupted());
  if (stop.result != APPLY_OK) {
    // The payload is named for the record; a target that cannot be opened
    // or written is one of the work copy.
    const bool target = stop.result == APPLY_OPEN_FAILED || stop.result == APPLY_WRITE_FAILED;
    return out.Fail(EXIT_VERIFY_UNUSABLE, payloads[stop.payload].name + ": " + stop.why +
                                              (target ? " (in the work copy " + PathToUtf8(root) + ")" : ""));
  }
  return EXIT_VERIFY_IDENTICAL;
}

std::optional<std::string> ReadOptional(const fs::path& path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return std::nullopt;
  return bytes;
}

int Compare(const VerifyOptions& o, Out& out, const fs::path& game, const TreeScan& newScan,
            const TreeScan& resultScan, bool writesGameIni);

// The parts of a run that every old tree shares.
struct VerifyInputs {
  const std::string* configText;
  PatchConfigFields config;
  std::vector<PayloadBytes> payloads;
  TreeScan newScan;
};

// The patch verify installs, from a folder or from an installer, with the
// bytes it reads (a folder's payloads mapped, an installer's image).
struct VerifyPatch {
  std::string configText;
  std::optional<std::string> digests;
  bool isFolder = false;
  FolderBytes folder;
  CarriedPatch carried;
  std::vector<PayloadBytes> payloads;
};

// Reads path as a patch folder or, being a file, as an installer (through
// the reader inspect and unpack use); an empty string, or why it cannot be.
std::string ReadVerifyPatch(const std::string& path, VerifyPatch& patch) {
  const fs::path native = PathFromUtf8(path);
  std::error_code error;
  if (!fs::is_directory(native, error)) {
    if (std::string e = ReadCarriedPatch(native, patch.carried); !e.empty()) return path + ": " + e;
    if (std::string e = ChecksumProblem(pe::ReadImageChecksum(patch.carried.image.image)); !e.empty()) {
      return path + ": " + e;
    }
    if (patch.carried.hasConfig) {
      patch.configText.assign(reinterpret_cast<const char*>(patch.carried.config.data()), patch.carried.config.size());
    }
    for (size_t i = 0; i < patch.carried.payloads.size(); ++i) {
      patch.payloads.push_back({PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i)), patch.carried.payloads[i]});
    }
    return {};
  }
  patch.isFolder = true;
  if (std::string e = ReadFolderBytes(native, patch.folder); !e.empty()) return e;
  patch.configText = patch.folder.config;
  patch.digests = patch.folder.digests;
  for (size_t i = 0; i < patch.folder.payloads.size(); ++i) {
    const PayloadFile& file = *patch.folder.payloads[i];
    patch.payloads.push_back({PathToUtf8(patch.folder.folder.payloads[i]), {file.data(), file.size()}});
  }
  return {};
}

int VerifyTree(const VerifyOptions& o, Out& out, const VerifyInputs& in);

int RunVerify(VerifyOptions o) {
  Out out(o.json);
  o.patchDir = o.paths.back();
  o.newRoot = o.paths[o.paths.size() - 2];
  const std::vector<std::string> oldRoots(o.paths.begin(), o.paths.end() - 2);
  std::vector<std::pair<std::string, const std::string*>> trees;
  for (const std::string& root : oldRoots) trees.emplace_back("OLD", &root);
  trees.emplace_back("NEW", &o.newRoot);
  // A copy inside a tree would be scanned with it by the next build or
  // verify, and one inside the patch folder packed with it.
  if (o.work) {
    auto inputs = trees;
    inputs.emplace_back("PATCH_DIR", &o.patchDir);
    for (const auto& [label, path] : inputs) {
      if (LiesInside(PathFromUtf8(*o.work), PathFromUtf8(*path))) {
        return out.Fail(EXIT_USAGE, "--work " + *o.work + ": the work folder lies inside " + label + " (" +
                                        *path + "); give a folder outside the trees and the patch");
      }
    }
    if (std::string e = WorkFolderProblem(PathFromUtf8(*o.work)); !e.empty()) {
      return out.Fail(EXIT_USAGE, "--work " + *o.work + ": " + e);
    }
  }
  CatchInterrupt(&gStopRequested);
  // Every input is there before anything is told about the patch.
  std::error_code error;
  for (const auto& [what, root] : trees) {
    if (!fs::is_directory(PathFromUtf8(*root), error)) {
      return out.Fail(EXIT_VERIFY_UNUSABLE, what + ": " + *root + ": no such folder");
    }
  }
  VerifyPatch patch;
  if (std::string e = ReadVerifyPatch(o.patchDir, patch); !e.empty()) return out.Fail(EXIT_VERIFY_UNUSABLE, e);
  // Nothing is installed from a patch the installer could not install from.
  JudgeRequest request;
  if (patch.isFolder || patch.carried.hasConfig) {
    request.config = std::span(reinterpret_cast<const uint8_t*>(patch.configText.data()), patch.configText.size());
  }
  for (const PayloadBytes& p : patch.payloads) request.payloads.push_back(p.bytes);
  request.stray = patch.carried.stray;
  request.digests = patch.digests;
  request.digestsExpected = patch.isFolder;
  request.hash = patch.digests.has_value();
  const PatchVerdict verdict = JudgePatch(request);
  for (const PatchProblem& w : verdict.warnings) {
    out.Event("warning", ",\"message\":" + JsonString(ProblemText(w)), "warning: " + ProblemText(w));
  }
  if (!verdict.installs()) {
    for (const PatchProblem& p : verdict.problems) {
      out.Event("problem", ",\"part\":" + JsonString(p.part) + ",\"why\":" + JsonString(p.why), "problem: " + ProblemText(p));
    }
    return out.Fail(EXIT_VERIFY_UNUSABLE, o.patchDir + ": the installer could not install from this patch");
  }
  const std::string& configText = patch.configText;
  const PatchConfigFields config = ParsePatchConfigFields(configText);
  std::string description = configText.substr(config.descriptionOffset);
  std::string text = "config: target " + VersionText(config.target) + ", rule " + RuleName(config.rule) +
                     ", base " + VersionText(config.base) + "\ndescription:";
  // The dialog shows the description as it is; here each line is indented.
  for (size_t at = 0; at < description.size();) {
    size_t end = description.find("\r\n", at);
    if (end == std::string::npos) end = description.size();
    text += "\n  " + description.substr(at, end - at);
    at = end + 2;
  }
  out.Event("config",
            ",\"target\":\"" + VersionText(config.target) + "\",\"rule\":\"" + RuleName(config.rule) +
                "\",\"base\":\"" + VersionText(config.base) + "\",\"description\":" + JsonString(description),
            text);

  VerifyInputs in{&configText, config, patch.payloads, {}};
  if (std::string e = ScanTree(PathFromUtf8(o.newRoot), o.ignore, in.newScan); !e.empty()) {
    return out.Fail(EXIT_VERIFY_UNUSABLE, "NEW: " + e);
  }
  if (oldRoots.size() == 1) {
    o.oldRoot = oldRoots[0];
    return VerifyTree(o, out, in);
  }
  // Each old tree on a copy of its own (under --work, one folder each), then
  // a verdict line per tree; the exit code is that of the first tree that
  // is not brought to NEW.
  static constexpr const char* kVerdict[] = {"identical", "NOT identical", "cannot be verified",
                                             "the installer would ask or refuse", "interrupted"};
  static_assert(EXIT_VERIFY_IDENTICAL == 0 && EXIT_VERIFY_DIFFERENT == 1 && EXIT_VERIFY_UNUSABLE == 2 &&
                EXIT_VERIFY_GATE_STOPS == 3 && EXIT_VERIFY_INTERRUPTED == 4);
  std::vector<int> codes;
  for (size_t i = 0; i < oldRoots.size(); ++i) {
    VerifyOptions one = o;
    one.oldRoot = oldRoots[i];
    if (o.work) one.work = PathToUtf8(PathFromUtf8(*o.work) / ("old-" + std::to_string(i + 1)));
    out.Event("tree", ",\"old\":" + JsonString(one.oldRoot), "== " + one.oldRoot);
    std::fflush(stdout);
    codes.push_back(VerifyTree(one, out, in));
    if (codes.back() == EXIT_VERIFY_INTERRUPTED) return EXIT_VERIFY_INTERRUPTED;
  }
  if (!out.json()) std::printf("verdicts:\n");
  int result = EXIT_VERIFY_IDENTICAL;
  for (size_t i = 0; i < oldRoots.size(); ++i) {
    out.Event("verdict",
              ",\"old\":" + JsonString(oldRoots[i]) + ",\"code\":" + std::to_string(codes[i]) +
                  ",\"verdict\":" + JsonString(kVerdict[codes[i]]),
              "  " + oldRoots[i] + ": " + kVerdict[codes[i]]);
    if (result == EXIT_VERIFY_IDENTICAL) result = codes[i];
  }
  return result;
}

// One old tree: copied, gated, patched and compared with NEW.
int VerifyTree(const VerifyOptions& o, Out& out, const VerifyInputs& in) {
  const PatchConfigFields& config = in.config;
  const TreeScan& newScan = in.newScan;
  TreeScan oldScan, resultScan;
  if (std::string e = ScanTree(PathFromUtf8(o.oldRoot), o.ignore, oldScan); !e.empty()) {
    return out.Fail(EXIT_VERIFY_UNUSABLE, "OLD: " + e);
  }
  // A pattern that leaves nothing out is most likely mistyped, and the
  // comparison then counts what it was meant to leave out.
  for (size_t i = 0; i < o.ignore.size(); ++i) {
    if (!oldScan.ignoreMatched[i] && !newScan.ignoreMatched[i]) {
      const std::string message = "--ignore " + o.ignore[i] + " matches nothing in OLD or NEW";
      out.Event("warning", ",\"message\":" + JsonString(message), "warning: " + message);
    }
  }
  Scratch scratch;
  if (std::string e = scratch.Make(o.work); !e.empty()) return out.Fail(EXIT_VERIFY_UNUSABLE, e);
  const fs::path& game = scratch.path();
  if (std::string e = CopyTree(PathFromUtf8(o.oldRoot), oldScan, game); !e.empty()) {
    return out.Fail(gStopRequested ? EXIT_VERIFY_INTERRUPTED : EXIT_VERIFY_UNUSABLE, e);
  }

  const fs::path ini = FoundAsWindows(game / PathFromUtf8(kGameIniName));
  GateInputs gate;
  gate.gameExeExists = ExistsAsInstallerSees(game, kGameExePath);
  gate.installed = InstalledVersion(ReadOptional(ini));
  gate.configText = in.configText;
  const GateDecision decision = DecideGate(gate);
  out.Event("gate",
            ",\"installed\":\"" + VersionText(decision.installed) + "\",\"goesOn\":" +
                (decision.outcome == GateOutcome::kGoOn ? "true" : "false") +
                ",\"decision\":" + JsonString(GateDecisionText(decision)),
            "installed version " + VersionText(decision.installed) + ": the installer " + GateDecisionText(decision));
  if (decision.outcome != GateOutcome::kGoOn) {
    return out.Fail(EXIT_VERIFY_GATE_STOPS, "the installer would not install this patch over OLD without a question");
  }

  bool writesGameIni = false;
  if (int code = Apply(out, game, in.payloads, o.threads, writesGameIni); code != EXIT_VERIFY_IDENTICAL) {
    return code;
  }
  const std::string written = WithTargetVersion(ReadOptional(ini).value_or(""), config.target);
  if (!WriteWholeFile(ini, written)) {
    return out.Fail(EXIT_VERIFY_UNUSABLE, "work copy: " + PathToUtf8(ini) + ": the version cannot be recorded");
  }

  if (std::string e = ScanTree(game, o.ignore, resultScan); !e.empty()) return out.Fail(EXIT_VERIFY_UNUSABLE, e);
  return Compare(o, out, game, newScan, resultScan, writesGameIni);
}

// The patched copy against NEW, file by file and folder by folder, each
// name matched by its NameKey as Windows matches names: a file whose case
// alone differs is the same file (Windows keeps the old name when a patch
// writes it under the new one).
int Compare(const VerifyOptions& o, Out& out, const fs::path& game, const TreeScan& newScan,
            const TreeScan& resultScan, bool writesGameIni) {
  std::map<std::string, const std::string*> resultFiles, resultFolders;
  for (const TreeFile& f : resultScan.files) resultFiles.emplace(NameKey(f.name), &f.name);
  for (const std::string& f : resultScan.folders) resultFolders.emplace(NameKey(f), &f);
  size_t differences = 0;
  auto differ = [&](const std::string& text) {
    out.Event("differs", ",\"what\":" + JsonString(text), "differs: " + text);
    ++differences;
  };
  auto noteCase = [&](const std::string& mine, const std::string& theirs) {
    if (mine != theirs) {
      out.Event("case", ",\"name\":" + JsonString(mine) + ",\"new\":" + JsonString(theirs),
                "case: " + mine + " is " + theirs + " in NEW (the same name on Windows, which keeps the old case)");
    }
  };
  std::set<std::string> newFiles, newFolders;
  for (const TreeFile& f : newScan.files) {
    if (gStopRequested) return out.Fail(EXIT_VERIFY_INTERRUPTED, Interrupted());
    newFiles.insert(NameKey(f.name));
    const auto found = resultFiles.find(NameKey(f.name));
    if (found == resultFiles.end()) {
      differ(f.name + ": missing after the install");
      continue;
    }
    noteCase(*found->second, f.name);
    const fs::path mine = game / PathFromUtf8(*found->second);
    const fs::path theirs = PathFromUtf8(o.newRoot) / PathFromUtf8(f.name);
    if (IsGameIni(f.name) && !writesGameIni) {
      const PackedVersion got = InstalledVersion(ReadOptional(mine));
      const PackedVersion want = InstalledVersion(ReadOptional(theirs));
      if (got != want) {
        differ(f.name + ": VERSION reads as " + VersionText(got) + ", NEW's as " + VersionText(want));
      }
      continue;
    }
    const int64_t at = FirstDifference(mine, theirs);
    if (at == -2) {
      InputFile probe;
      const bool newSide = !probe.Open(theirs);
      const std::string why = Reason();
      return out.Fail(EXIT_VERIFY_UNUSABLE, (newSide ? "NEW: " + PathToUtf8(theirs) : "work copy: " + PathToUtf8(mine)) +
                                                ": cannot be read (" + why + ")");
    }
    if (at >= 0) {
      FileStamp a{}, b{};
      (void)StampOf(mine, a);
      (void)StampOf(theirs, b);
      differ(f.name + ": first difference at byte " + std::to_string(at) + " (" + std::to_string(a.size) +
             " bytes after the install, " + std::to_string(b.size) + " in NEW)");
    }
  }
  // What a patch cannot do: delete a file or folder of OLD, or create a
  // folder that holds no file.
  size_t leftBehind = 0, notCreated = 0;
  std::set<std::string> holdingLeftBehind;  // keys of the folders above a file left behind
  for (const TreeFile& f : resultScan.files) {
    const std::string key = NameKey(f.name);
    if (newFiles.contains(key)) continue;
    if (IsGameIni(f.name) && !writesGameIni) {
      differ(f.name + ": the installer records the version here, but NEW has no such file");
      continue;
    }
    out.Event("leftBehind", ",\"name\":" + JsonString(f.name),
              "left behind: " + f.name + " (not in NEW; a patch cannot delete files)");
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
    out.Event("notCreated", ",\"name\":" + JsonString(folder + "/"),
              "not created: " + folder + "/ (an empty folder of NEW; a patch creates only the folders that hold its "
              "files)");
    ++notCreated;
  }
  for (const std::string& folder : resultScan.folders) {
    const std::string key = NameKey(folder);
    if (newFolders.contains(key) || holdingLeftBehind.contains(key)) continue;
    out.Event("leftBehind", ",\"name\":" + JsonString(folder + "/"),
              "left behind: " + folder + "/ (not in NEW; a patch cannot delete folders)");
    ++leftBehind;
  }
  if (o.work) out.Event("work", ",\"path\":" + JsonString(PathToUtf8(game)), "patched copy: " + PathToUtf8(game));
  const bool exact = differences == 0 && leftBehind == 0 && notCreated == 0;
  const bool accepted = !exact && differences == 0 && o.allowLeftBehind;
  const int code = exact || accepted ? EXIT_VERIFY_IDENTICAL : EXIT_VERIFY_DIFFERENT;
  const std::string files = std::to_string(newScan.files.size());
  std::string apart = std::to_string(leftBehind) + " left behind";
  if (notCreated > 0) apart += ", " + std::to_string(notCreated) + " not created";
  // "identical" is the verdict: with --allow-left-behind what a patch cannot
  // do is accepted, and counted apart.
  out.Event("result",
            ",\"identical\":" + std::string(exact || accepted ? "true" : "false") + ",\"differences\":" +
                std::to_string(differences) + ",\"leftBehind\":" + std::to_string(leftBehind) +
                ",\"notCreated\":" + std::to_string(notCreated) + ",\"files\":" + files +
                ",\"code\":" + std::to_string(code),
            exact      ? "identical: the patched copy of OLD equals NEW (" + files + " files)"
            : accepted ? "identical but for " + apart + ", accepted with --allow-left-behind (" + files + " files)"
                       : "NOT identical: " + std::to_string(differences) + " differences, " + apart);
  return code;
}

}  // namespace

Command AddVerifyCommand(CLI::App& parent) {
  auto o = std::make_shared<VerifyOptions>();
  CLI::App* app = parent.add_subcommand(
      "verify", "Install a patch folder or a packed installer on a copy of each OLD as the installer would and "
                "compare with NEW.");
  app->add_option("OLD... NEW PATCH", o->paths,
                  "The game trees the patch is for (each checked on its own), the game tree it must "
                  "produce, and the patch: a patch folder (config.txt, payload-*.bin, SHA256SUMS) or, "
                  "being a file, the installer qpatch pack wrote (its image checksum checked first)")
      ->required()
      ->expected(3, CLI::detail::expected_max_vector_size);
  app->add_option("--work", o->work, "Make the copy here (empty or missing, outside the trees and "
                                     "PATCH_DIR) and keep it, with several OLD in old-1, old-2, ...; "
                                     "default: a temporary folder, removed afterwards, also on Ctrl-C "
                                     "or SIGTERM");
  app->add_option("--ignore", o->ignore, "Leave files matching GLOB out of the copy and the comparison")
      ->allow_extra_args(false);
  app->add_option("-j,--jobs", o->threads, "Decoder threads (default: all cores)")
      ->check(CLI::Range(1, kMaxJobs));
  app->add_flag("--allow-left-behind", o->allowLeftBehind,
                "Accept what a patch cannot do, still listing it: files and folders of OLD that NEW no "
                "longer has, and empty folders of NEW");
  app->add_flag("--json", o->json,
                "JSON lines on stdout, each with its \"event\": config, gate, applied, differs, case, "
                "leftBehind, notCreated, warning, problem, work, result, or error");
  app->footer(
      "Exit codes: 0 the patched copy equals NEW, of every OLD (with --allow-left-behind, but for what is left "
      "behind), 1 it differs (each difference, file or folder left behind and empty folder of NEW "
      "not created is printed), 2 the patch or a tree cannot be read or applied, or the installer "
      "could not install from the patch (an image checksum that does not match, or each problem "
      "qpatch inspect would list is printed), 3 the installer "
      "would not install over OLD without a question, 4 interrupted (Ctrl-C or SIGTERM; the "
      "temporary copy is removed), 64 usage error (including a --work folder that is not empty or lies "
      "inside the inputs); with several OLD, the code of the first that fails.");
  return {app, [o] { return RunVerify(*o); }};
}

}  // namespace qpatch::tools
