#include "authoring/builder/patch_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "authoring/builder/block_encoder.h"
#include "authoring/builder/build_scan.h"
#include "authoring/builder/lzma_encoder.h"
#include "authoring/builder/payload_writer.h"
#include "authoring/builder/record_names.h"
#include "authoring/builder/tree_diff.h"
#include "authoring/builder/whole_or_in_place.h"
#include "authoring/ship/game_ini.h"
#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_output.h"
#include "authoring/ship/patch_source.h"
#include "authoring/system/platform.h"
#include "authoring/system/sha256.h"
#include "format/image_header.h"
#include "format/name_case.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "format/utf16.h"
#include "pe/image_file.h"

namespace qpatch::authoring {
namespace {

// The bytes of an in-place run read at a time.
constexpr size_t kPieceBytes = 1 << 20;
// The most compressed bytes of the choice's blocks kept for the files that
// may still go whole, which then need not compress them again.
constexpr uint64_t kKeptTrialBytes = uint64_t{64} << 20;

const BuildResult kInterrupted{EXIT_BUILD_INTERRUPTED, Problem(ProblemCode::kBuildInterrupted)};

enum class Plan { kWhole, kInPlace };

struct FileWork {
  const TreeFile* file;
  std::u16string name16;
  Plan plan = Plan::kWhole;
  fs::path newPath;
  std::vector<ByteRun> runs;                 // kInPlace: the records' runs
  size_t report = SIZE_MAX;                  // index into summary.inPlace, for files compared that changed
  bool certainWhole = false;                 // sent whole without a comparison deciding it
  std::vector<std::vector<ByteRun>> oldRuns; // per old tree: its changed runs, when compared
  std::vector<char> compared;                // per old tree: whether oldRuns holds its runs
  size_t round = SIZE_MAX;                   // its number in the choice's rounds, when it may go in place
  uint64_t recordBytes = 0;                  // once written: its records' bytes
};

uint64_t HeaderBytes(const FileWork& work, Plan plan) {
  return RecordHeaderBytes(plan == Plan::kInPlace ? RECORD_IN_PLACE : RECORD_WHOLE_FILE,
                           work.name16.size());
}

class Builder {
 public:
  Builder(const BuildOptions& options, BuildSummary& summary)
      : options_(options), summary_(summary) {}

  BuildResult Run();
  Problem NothingToPatch() const;

 private:
  uint64_t BlockCount(uint64_t size) const { return ImageBlockCount(size, options_.blockSize); }
  BuildResult MatchAndCompare();
  BuildResult Compare(std::vector<DiffTask>& tasks);
  void StartChoice();
  void FinishChoice();
  WholeRecords::Events WholeEvents();
  size_t AddWhole(FileWork& work, WholeRecords& whole, BlockJobs& jobs);
  BuildResult WriteInPlaceFiles(PayloadWriter& payloads);
  BuildResult WriteRecords(PayloadWriter& payloads);
  BuildResult CheckUnchangedInputs();
  BuildResult WriteDigests();
  BuildResult SelfCheck();
  uint64_t NewestAloneBytes(const FileWork& work) const;
  void Progress(const char* phase, uint64_t done, uint64_t total) {
    if (options_.progress) options_.progress({phase, done, total});
  }
  // The compress phase spans the whole files and the choice's rounds; its
  // total counts each file that may be compressed once.
  void CompressProgress(uint64_t bytes) {
    compressDone_ += bytes;
    Progress("compress", std::min(compressDone_, compressTotal_), compressTotal_);
  }
  bool Interrupted() const { return options_.interrupted != nullptr && options_.interrupted->load(); }
  uint64_t MergeGap(const FileWork& work) const {
    return options_.mergeGap >= 0 ? static_cast<uint64_t>(options_.mergeGap)
                                  : HeaderBytes(work, Plan::kInPlace);
  }
  std::vector<ByteRun> RecordRuns(const FileWork& work, const std::vector<ByteRun>& runs) const {
    const uint64_t header = HeaderBytes(work, Plan::kInPlace);
    return SplitRuns(runs, std::min(kMaxInPlaceRun, options_.maxPayloadSize - header));
  }
  uint64_t InPlaceBytes(const FileWork& work, const std::vector<ByteRun>& runs) const {
    uint64_t bytes = 0;
    for (const ByteRun& run : runs) bytes += HeaderBytes(work, Plan::kInPlace) + run.length;
    return bytes;
  }

  const BuildOptions& options_;
  BuildSummary& summary_;
  PatchOutput output_;
  std::vector<OldTree> old_;
  TreeScan new_;
  std::vector<FileWork> work_;  // NEW's files that become records, by name
  std::vector<size_t> candidates_;  // into work_: the files that may go in place, in round order
  ChoiceRounds rounds_{options_.blockSize, kKeptTrialBytes};
  uint64_t compressDone_ = 0, compressTotal_ = 0;
};

// Every comparison at once (tree_diff.h), each file's runs then joined.
BuildResult Builder::Compare(std::vector<DiffTask>& tasks) {
  Problem error = RunDiffTasks(tasks, options_.jobs, options_.interrupted,
                               [&](uint64_t done, uint64_t total) { Progress("compare", done, total); });
  if (Interrupted()) return kInterrupted;
  if (!error.empty()) return {EXIT_BUILD_BAD_INPUT, error};
  // A file's pieces come in order; runs that meet at a piece's edge are
  // joined as a single pass over the file would have joined them.
  for (DiffTask& t : tasks) {
    std::vector<ByteRun>& runs = work_[t.file].oldRuns[t.tree];
    runs.insert(runs.end(), t.runs.begin(), t.runs.end());
    work_[t.file].compared[t.tree] = 1;
  }
  for (FileWork& w : work_) {
    for (size_t i = 0; i < old_.size(); ++i) {
      if (w.compared[i]) w.oldRuns[i] = UniteRuns({w.oldRuns[i]}, MergeGap(w));
    }
  }
  return {};
}

// The choice (authoring/builder/whole_or_in_place.h) in rounds over every file
// that may go in place, the first round alongside the first whole files (see
// WriteRecords); the blocks it kept serve a file that then goes whole.
void Builder::StartChoice() {
  for (size_t i = 0; i < candidates_.size(); ++i) {
    FileWork& w = work_[candidates_[i]];
    const uint64_t blocks = BlockCount(w.file->stamp.size);
    w.round = i;
    rounds_.Add({&w.newPath, w.file->stamp.size, InPlaceBytes(w, w.runs),
                 HeaderBytes(w, Plan::kWhole) + ImageHeadBytes(blocks)});
  }
}

// Each file's plan once the rounds have decided them all.
void Builder::FinishChoice() {
  for (const size_t c : candidates_) {
    FileWork& w = work_[c];
    const WholeOrInPlaceSizes& sizes = rounds_.sizes(w.round);
    InPlaceFile report{w.file->name, w.file->stamp.size, w.runs.size(), 0, sizes.inPlaceBytes, false};
    for (const ByteRun& run : w.runs) report.changedBytes += run.length;
    report.sentWhole = rounds_.choice(w.round) == Choice::kWhole;
    report.wholeBytes = sizes.wholeHeadBytes + sizes.triedBytes;
    report.wholeBytesExact = sizes.blocksTried == sizes.blocks;
    w.plan = report.sentWhole ? Plan::kWhole : Plan::kInPlace;
    if (report.sentWhole) w.runs.clear();
    if (!report.sentWhole) rounds_.DropKept(w.round);
    w.report = summary_.inPlace.size();
    summary_.inPlace.push_back(std::move(report));
  }
}

BuildResult Builder::MatchAndCompare() {
  std::set<std::string, std::less<>> newNames;  // keys
  std::set<std::string> holdingRecords;         // keys of the folders of NEW's files
  std::vector<DiffTask> tasks;
  const bool several = old_.size() > 1;
  summary_.trees.assign(old_.size(), {});
  std::vector<std::vector<uint64_t>> oldSizes;  // per work_, as OldSizes::sizes
  for (const TreeFile& file : new_.files) {
    if (!options_.includeGameIni && IsGameIni(file.name)) {
      summary_.gameIniLeftOut = true;
      continue;
    }
    const std::string key = NameKey(file.name);
    newNames.insert(key);
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      holdingRecords.insert(key.substr(0, slash));
    }
    if (BuildResult r = CheckNewName(options_, old_, file, key, summary_.warnings); r.code != EXIT_BUILD_OK)
      return r;

    FileWork work{};
    work.file = &file;
    work.newPath = options_.newRoot / PathFromUtf8(file.name);
    (void)AppendUtf16(file.name, work.name16);
    work.oldRuns.resize(old_.size());
    work.compared.assign(old_.size(), 0);
    // A file missing from an old tree, or longer there (an in-place write
    // cannot shrink a file), is sent whole without a look; the others are
    // compared with every old tree, whatever their size.
    const uint64_t newSize = file.stamp.size;
    std::vector<const TreeFile*> before(old_.size(), nullptr);
    for (size_t i = 0; i < old_.size(); ++i) {
      const auto found = old_[i].files.find(key);
      if (found != old_[i].files.end()) before[i] = found->second;
      if (before[i] && LastComponent(before[i]->name) != LastComponent(file.name)) {
        WarnCaseRenamed(old_[i], before[i]->name, file.name, false, summary_.warnings);
      }
      const uint64_t oldSize = before[i] ? before[i]->stamp.size : 0;
      if (!before[i] || oldSize > newSize) {
        work.certainWhole = true;
      }
      if (!before[i]) ++summary_.trees[i].missing;
      if (before[i] && oldSize > newSize) ++summary_.trees[i].longer;
    }
    std::vector<uint64_t>& sizes = oldSizes.emplace_back();
    for (const TreeFile* old : before) sizes.push_back(old ? old->stamp.size : kNoOldFile);
    for (size_t i = 0; i < old_.size(); ++i) {
      if (!before[i]) continue;
      const uint64_t oldSize = before[i]->stamp.size;
      const bool comparable = oldSize <= newSize;
      // The newest tree is compared even so, for what a patch from it
      // alone would take.
      if (comparable && (!work.certainWhole || (several && i == options_.newestOld))) {
        AddDiffTasks({work_.size(),
                      i,
                      old_[i].root / PathFromUtf8(before[i]->name),
                      work.newPath,
                      &old_[i].named,
                      oldSize,
                      newSize,
                      MergeGap(work),
                      0,
                      0,
                      {}},
                     tasks);
      }
    }
    work_.push_back(std::move(work));
  }
  std::map<std::string, std::string> leftBehind;  // by key, as the first old tree names it
  for (size_t i = 0; i < old_.size(); ++i) {
    for (const TreeFile& file : old_[i].scan.files) {
      const std::string key = NameKey(file.name);
      if (newNames.contains(key)) continue;
      if (!options_.includeGameIni && IsGameIni(file.name)) continue;
      leftBehind.emplace(key, file.name);
      ++summary_.trees[i].leftBehind;
    }
  }
  for (const auto& [key, name] : leftBehind) summary_.leftBehind.push_back(name);
  CheckFolders(old_, new_, holdingRecords, summary_.warnings);

  if (BuildResult r = Compare(tasks); r.code != EXIT_BUILD_OK) return r;
  std::vector<FileWork> kept;
  for (size_t w = 0; w < work_.size(); ++w) {
    FileWork& work = work_[w];
    for (size_t i = 0; i < old_.size(); ++i) {
      if (work.compared[i]) ++(work.oldRuns[i].empty() ? summary_.trees[i].same : summary_.trees[i].changed);
    }
    if (!work.certainWhole) {
      const std::vector<ByteRun> runs = UniteRuns(work.oldRuns, MergeGap(work));
      if (runs.empty()) {
        ++summary_.unchanged;
        continue;
      }
      if (options_.maxPayloadSize <= HeaderBytes(work, Plan::kInPlace)) {
        return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kInPlaceTooLarge, Side::kNew, work.file->name)};
      }
      work.runs = RecordRuns(work, runs);
      work.plan = Plan::kInPlace;  // until the choice says otherwise
      candidates_.push_back(kept.size());
    }
    summary_.oldSizes.push_back({work.file->name, std::move(oldSizes[w])});
    kept.push_back(std::move(work));
  }
  work_ = std::move(kept);
  std::vector<const std::string*> names;
  for (const size_t c : candidates_) names.push_back(&work_[c].file->name);
  return CheckHardLinks(old_, names);
}

// The whole records (authoring/builder/payload_writer.h) take a block the
// choice kept from there and count every block written as compressed.
WholeRecords::Events Builder::WholeEvents() {
  return {[this](size_t file, uint64_t block) { return rounds_.TakeKept(work_[file].round, block); },
          [this](size_t file, uint64_t block) {
            CompressProgress(std::min<uint64_t>(options_.blockSize,
                                                work_[file].file->stamp.size - block * options_.blockSize));
          },
          [this](size_t file, uint64_t recordBytes) {
            FileWork& w = work_[file];
            w.recordBytes = recordBytes;
            summary_.whole.push_back(w.file->name);
            summary_.bytesIn += w.file->stamp.size;
          }};
}

// Queues a file's whole record, a job added to jobs for each block the
// choice did not keep; returns how many it added.
size_t Builder::AddWhole(FileWork& work, WholeRecords& whole, BlockJobs& jobs) {
  const auto index = static_cast<size_t>(&work - work_.data());
  const uint64_t size = work.file->stamp.size;
  const std::vector<uint64_t> wanted =
      whole.Add(index, {work.file->name, work.name16, size},
                [&](uint64_t block) { return work.round != SIZE_MAX && rounds_.Kept(work.round, block); });
  const uint32_t dictionary = BlockDictionarySize(size, options_.blockSize);
  for (const uint64_t block : wanted) {
    const uint64_t offset = block * options_.blockSize;
    jobs.Add({&work.newPath, offset,
              static_cast<uint32_t>(std::min<uint64_t>(options_.blockSize, size - offset)), dictionary});
  }
  return wanted.size();
}

BuildResult Builder::WriteInPlaceFiles(PayloadWriter& payloads) {
  uint64_t total = 0, done = 0;
  for (const FileWork& w : work_) {
    for (const ByteRun& run : w.runs) total += run.length;
  }
  std::vector<uint8_t> piece(kPieceBytes);
  for (FileWork& w : work_) {
    if (w.plan != Plan::kInPlace) continue;
    InputFile file;
    if (!file.Open(w.newPath)) {
      return {EXIT_BUILD_BAD_INPUT,
              Problem(ProblemCode::kCannotOpen, Side::kNew, PathToUtf8(w.newPath), {}, {}, ErrnoText(errno))};
    }
    for (const ByteRun& run : w.runs) {
      if (BuildResult r = payloads.Begin(HeaderBytes(w, Plan::kInPlace) + run.length, w.file->name);
          r.code != EXIT_BUILD_OK) {
        return r;
      }
      std::vector<uint8_t> head;
      AppendRecordHeader(head, RECORD_IN_PLACE, w.name16, run.length, run.offset);
      if (!payloads.Write(head)) return payloads.WriteFailure();
      for (uint64_t at = 0; at < run.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, run.length - at));
        if (file.ReadAt(run.offset + at, {piece.data(), n}) != n) {
          return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kChangedWhileRead, Side::kNone, PathToUtf8(w.newPath))};
        }
        if (Interrupted()) return kInterrupted;
        if (!payloads.Write({piece.data(), n})) return payloads.WriteFailure();
        at += n;
        done += n;
      }
      w.recordBytes += HeaderBytes(w, Plan::kInPlace) + run.length;
      summary_.bytesIn += run.length;
      Progress("write", done, total);
    }
  }
  return {};
}

// A file whose size or time moved since the scan was read in two states.
BuildResult Builder::CheckUnchangedInputs() {
  std::vector<std::pair<const fs::path*, const TreeScan*>> trees{{&options_.newRoot, &new_}};
  for (const OldTree& tree : old_) trees.emplace_back(&tree.root, &tree.scan);
  for (const auto& [root, scan] : trees) {
    for (const TreeFile& file : scan->files) {
      FileStamp now;
      const fs::path path = *root / PathFromUtf8(file.name);
      if (!StampOf(path, now) || !(now == file.stamp)) {
        return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kChangedWhileRead, Side::kNone, PathToUtf8(path))};
      }
    }
  }
  return {};
}

// What the file would take in a patch from the newest old tree alone, by
// the same rules. Not compared with that tree means it would be sent whole
// there too, as it is here.
uint64_t Builder::NewestAloneBytes(const FileWork& work) const {
  const size_t newest = options_.newestOld;
  if (!work.compared[newest]) return work.recordBytes;
  const std::vector<ByteRun>& runs = work.oldRuns[newest];
  if (runs.empty()) return 0;
  const uint64_t inPlace = InPlaceBytes(work, RecordRuns(work, runs));
  // Sent whole here, it would go whole there too when its whole record is
  // smaller than the in-place records from the newest tree alone.
  return work.plan == Plan::kWhole && work.recordBytes < inPlace ? work.recordBytes : inPlace;
}

// The whole files known before the choice go first, each round of the
// choice compressed ahead of a share of their blocks (half of the blocks
// left, all once the choice is done or few are left), all in one run of
// the encoder that grows as the rounds decide, so that no worker waits for
// the last blocks of a round or a share; then the files the choice sent
// whole, then the in-place records. The shares change only when blocks are
// compressed, never the bytes: the rounds and the records' order are the
// same.
BuildResult Builder::WriteRecords(PayloadWriter& payloads) {
  StartChoice();
  std::vector<FileWork*> first;
  for (FileWork& w : work_) {
    if (w.plan == Plan::kWhole) first.push_back(&w);
  }
  uint64_t blocksLeft = 0;
  for (const FileWork* w : first) {
    blocksLeft += BlockCount(w->file->stamp.size);
    compressTotal_ += w->file->stamp.size;
  }
  for (const size_t c : candidates_) compressTotal_ += work_[c].file->stamp.size;
  const uint64_t fewBlocks = 4 * static_cast<uint64_t>(options_.jobs.threads());
  size_t next = 0;  // into first
  // What each job is: a block of the choice (the file's number in the
  // rounds and the block's offset) or, with kWholeJob, the next whole block.
  constexpr size_t kWholeJob = SIZE_MAX;
  std::vector<std::pair<size_t, uint64_t>> owners;
  size_t roundLeft = 0;  // the current round's blocks not yet consumed
  BlockJobs jobs;
  WholeRecords whole(payloads, options_.blockSize, WholeEvents());
  BuildResult failure;
  // At the start and after each round: the next round and a share, or, once
  // the choice is done, every whole file left and then the chosen ones.
  auto schedule = [&]() -> bool {
    while (!rounds_.done() && roundLeft == 0) {
      std::vector<size_t> round;
      for (const BlockJob& job : rounds_.NextRound(round)) {
        jobs.Add(job);
        owners.emplace_back(round[roundLeft++], job.offset);
      }
      if (roundLeft == 0) rounds_.EndRound();
    }
    const uint64_t wanted = rounds_.done() || blocksLeft <= fewBlocks ? blocksLeft : blocksLeft / 2;
    for (uint64_t taken = 0; next < first.size() && (taken < wanted || BlockCount(first[next]->file->stamp.size) == 0);
         ++next) {
      const uint64_t blocks = BlockCount(first[next]->file->stamp.size);
      taken += blocks;
      blocksLeft -= blocks;
      owners.resize(owners.size() + AddWhole(*first[next], whole, jobs), {kWholeJob, 0});
    }
    if (rounds_.done()) {
      FinishChoice();
      for (const size_t c : candidates_) {
        if (work_[c].plan == Plan::kWhole) {
          owners.resize(owners.size() + AddWhole(work_[c], whole, jobs), {kWholeJob, 0});
        }
      }
      jobs.Close();
    }
    failure = whole.Flush();
    return failure.code == EXIT_BUILD_OK;
  };
  if (!schedule()) {
    jobs.Close();
    return failure;
  }
  Problem error =
      CompressBlocks(jobs, options_.jobs, options_.level, [&](size_t index, std::vector<uint8_t>& block) {
        if (Interrupted()) {
          failure = kInterrupted;
          return false;
        }
        const auto [owner, offset] = owners[index];
        if (owner == kWholeJob) {
          failure = whole.Block(block);
          return failure.code == EXIT_BUILD_OK;
        }
        CompressProgress(
            std::min<uint64_t>(options_.blockSize, work_[candidates_[owner]].file->stamp.size - offset));
        rounds_.Tried(owner, offset, block);
        if (--roundLeft > 0) return true;
        rounds_.EndRound();
        return schedule();
      });
  if (failure.code != EXIT_BUILD_OK) return failure;
  if (Interrupted()) return kInterrupted;
  if (!error.empty()) {
    error.side = Side::kNew;
    return {EXIT_BUILD_BAD_INPUT, std::move(error)};
  }
  Progress("compress", compressTotal_, compressTotal_);
  return WriteInPlaceFiles(payloads);
}

// SHA256SUMS from the digests taken as the files were written; moved into
// place with them, before config.txt.
BuildResult Builder::WriteDigests() {
  std::vector<FileDigest> digests;
  for (const OutputSummary& out : summary_.outputs) digests.push_back({out.sha256, out.name});
  const fs::path path = output_.staging() / kDigestFileName;
  if (!WriteWholeFile(path, MakeDigestText(digests))) {
    return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotWritten, Side::kNone, PathToUtf8(path))};
  }
  return {};
}

// The staged folder read back and judged as pack and the installer would
// take it, its files against the digests taken while they were written. A
// problem is a fault of this program or of the disk, never of the trees.
BuildResult Builder::SelfCheck() {
  const fs::path staging = output_.staging();
  PatchSource patch;
  if (Problem p = OpenPatchFolder(staging, patch); !p.empty()) {
    return {EXIT_BUILD_BAD_OUTPUT,
            Problem(ProblemCode::kNotReadBackWhy, Side::kNone, PathToUtf8(staging), std::move(p.detail))};
  }
  if (!patch.digests) {
    return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotReadBack, Side::kNone, PathToUtf8(staging))};
  }
  JudgeRequest request = patch.Request();
  request.hash = true;
  request.maxPayloadBytes = std::max<uint64_t>(options_.maxPayloadSize, 1);
  request.maxPatchBytes = std::max<uint64_t>(options_.maxPatchSize, 1);
  const PatchVerdict verdict = JudgePatch(request);
  if (verdict.installs()) return {};
  Problem failed(ProblemCode::kFailsOwnCheck);
  failed.causes = verdict.problems;
  return {EXIT_BUILD_FAILED_CHECK, std::move(failed)};
}

// Why there is nothing to patch. A NEW that lacks what OLD holds is most
// likely the wrong folder, or one copied in part: what it lacks is said,
// not that the trees hold the same files.
Problem Builder::NothingToPatch() const {
  if (summary_.leftBehind.empty()) {
    return Problem(old_.size() == 1 ? ProblemCode::kNothingToPatch : ProblemCode::kNothingToPatchSeveral);
  }
  if (new_.files.empty())
    return Problem(ProblemCode::kNewHoldsNothing, Side::kNew, PathToUtf8(options_.newRoot));
  std::set<std::string> newFolders;
  for (const std::string& folder : new_.folders) newFolders.insert(NameKey(folder));
  std::string missing;  // OLD's topmost folders that NEW lacks
  size_t count = 0;
  std::set<std::string> told;
  for (const OldTree& tree : old_) {
    for (const std::string& folder : tree.scan.folders) {
      const std::string key = NameKey(folder);
      const size_t slash = key.find('/');
      if (newFolders.contains(key) || told.contains(key.substr(0, slash))) continue;
      if (slash != std::string::npos && !newFolders.contains(key.substr(0, key.rfind('/')))) continue;
      told.insert(key);
      if (count++ < 3) missing += std::string(missing.empty() ? "" : ", ") + folder + "/";
    }
  }
  if (count > 3) missing += ", ...";
  return Problem(ProblemCode::kNewLacksOldFiles, Side::kNew, PathToUtf8(options_.newRoot),
                 std::to_string(summary_.leftBehind.size()), missing);
}

BuildResult Builder::Run() {
  if (!IsBlockSize(options_.blockSize))
    return {EXIT_USAGE, NoSuchBlockSize(std::to_string(options_.blockSize))};
  if (BuildResult r = ScanBuildTrees(options_, old_, new_, summary_.warnings); r.code != EXIT_BUILD_OK)
    return r;
  if (Problem p = output_.Open(options_.patchDir, options_.force); !p.empty()) {
    return {EXIT_BUILD_BAD_OUTPUT, std::move(p)};
  }
  if (BuildResult r = MatchAndCompare(); r.code != EXIT_BUILD_OK) return r;
  if (work_.empty()) return {EXIT_BUILD_BAD_INPUT, NothingToPatch()};

  PayloadWriter payloads(output_.staging(), options_.maxPayloadSize,
                         options_.maxPatchSize - std::min<uint64_t>(options_.maxPatchSize, options_.configText.size()));
  const fs::path configPath = output_.staging() / kConfigFileName;
  if (!WriteWholeFile(configPath, options_.configText)) {
    return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotWritten, Side::kNone, PathToUtf8(configPath))};
  }
  Sha256 configHash;
  configHash.Update({reinterpret_cast<const uint8_t*>(options_.configText.data()),
                     options_.configText.size()});
  summary_.outputs.push_back({kConfigFileName, options_.configText.size(), configHash.FinishHex()});

  BuildResult result = WriteRecords(payloads);
  if (result.code == EXIT_BUILD_OK) result = payloads.Finish(summary_.outputs);
  if (result.code == EXIT_BUILD_OK) result = CheckUnchangedInputs();
  if (result.code == EXIT_BUILD_OK && Interrupted()) result = kInterrupted;
  if (result.code == EXIT_BUILD_OK) result = WriteDigests();
  if (result.code == EXIT_BUILD_OK) result = SelfCheck();
  if (result.code != EXIT_BUILD_OK) return result;
  if (Problem p = output_.Commit(); !p.empty()) return {EXIT_BUILD_BAD_OUTPUT, std::move(p)};
  for (size_t i = 1; i < summary_.outputs.size(); ++i) summary_.bytesStored += summary_.outputs[i].size;
  if (old_.size() > 1) {
    for (const FileWork& w : work_) summary_.newestAloneBytes += NewestAloneBytes(w);
  }
  return {};
}
}  // namespace

Problem NoSuchBlockSize(std::string given) {
  return Problem(
      ProblemCode::kNoSuchBlockSize, Side::kNone, {}, std::move(given),
      std::to_string(kMinBlockSize) + " (64 KiB) to " + std::to_string(kMaxBlockSize) + " (64 MiB)");
}

BuildResult BuildPatch(const BuildOptions& options, BuildSummary& summary) {
  summary = {};
  Builder builder(options, summary);
  return builder.Run();
}

}  // namespace qpatch::authoring
