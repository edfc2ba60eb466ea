/*
 * Compares two game trees and writes the records that turn OLD into NEW. Builder::Run scans both
 * trees, plans, writes the whole-file records and then the in-place ones, checks that the inputs
 * held still, and commits the staged folder last. Plan fills work_, which both writers read, and
 * one PayloadWriter takes the records of both, so the second continues in the payload file where
 * the first stopped. The summary is filled along the way and is incomplete after a failure. The
 * name checks at the end also shape the plan: one refuses a name, the other only warns.
 */
#include "tools/patch_builder.h"

#include <algorithm>
#include <map>
#include <set>

#include "format/image_header.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "patch/name_case.h"
#include "patch/utf16.h"
#include "tools/block_encoder.h"
#include "tools/game_ini.h"
#include "tools/lzma_encoder.h"
#include "tools/patch_output.h"
#include "tools/sha256.h"
#include "tools/tree_diff.h"

namespace qpatch::tools {
namespace {

// Comparing and in-place copying go 1 MiB at a time, which bounds their buffers whatever the
// file's size and sets how often they look for an interrupt.
constexpr size_t kPieceBytes = 1 << 20;

const BuildResult kInterrupted{BUILD_INTERRUPTED, "interrupted: the patch folder is left as it was"};

// How a file travels: all of it in compressed blocks, or only its changed runs, stored as they
// are. Builder has a method of the same name; before "::" the language looks only for types and
// namespaces, so Plan::kWhole still finds this enum there.
enum class Plan { kWhole, kInPlace };

// One file of NEW on its way into the patch. file points into the scan of NEW, so that scan must
// not change once planning has begun. Compression jobs hold the address of newPath, so a FileWork
// must not move while its jobs run.
struct FileWork {
  const TreeFile* file;
  std::u16string name16;
  Plan plan = Plan::kWhole;
  fs::path newPath;
  std::vector<ByteRun> runs;  // kInPlace
  size_t report = SIZE_MAX;   // index into summary.inPlace, for large files compared
};

// The plan is a parameter and not read from work, because both sizes are needed while the choice
// is still open.
uint64_t HeaderBytes(const FileWork& work, Plan plan) {
  return RecordHeaderBytes(plan == Plan::kInPlace ? RECORD_IN_PLACE : RECORD_WHOLE_FILE,
                           work.name16.size());
}

uint64_t BlockCount(uint64_t size) { return ImageBlockCount(size, kImageBlockSize); }

// The last component of a name, "/" between components.
std::string_view LastComponent(std::string_view name) {
  // data/maps/a.bin gives a.bin, and a name without a slash is returned as it is.
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The payload files, each cut before it would pass the largest size, each
// hashed as it is written.
class PayloadWriter {
 public:
  PayloadWriter(const fs::path& dir, uint64_t maxSize) : dir_(dir), maxSize_(maxSize) {}

  // Makes room for a record of bytes, starting the next payload file when
  // the current one cannot hold it.
  [[nodiscard]] BuildResult Begin(uint64_t bytes, const std::string& name) {
    // A record is never split over two files, so one that is larger than an empty payload file
    // cannot be placed at all.
    if (bytes > maxSize_) {
      return {BUILD_BAD_INPUT, name + ": its record takes " + std::to_string(bytes) +
                                   " bytes, more than a payload can hold (" +
                                   std::to_string(maxSize_) + ")"};
    }
    // A file may be filled exactly: with a limit of 100 and 60 bytes written, a record of 40 still
    // goes in, while one of 41 starts the next file.
    if (open_ && size_ + bytes <= maxSize_) return {};
    if (open_) {
      if (BuildResult r = CloseCurrent(); r.code != BUILD_OK) return r;
    }
    // Ids count up from the first without a gap, since a reader stops at the first one missing.
    const uint32_t id = kFirstPayloadId + static_cast<uint32_t>(outputs_.size());
    if (id > kLastPayloadId) {
      return {BUILD_BAD_INPUT, name + ": the patch needs more payload files than an installer has "
                                      "resource ids for (raise --max-payload-size)"};
    }
    const std::string fileName = PayloadFileName(id);
    if (!file_.Create(dir_ / fileName)) {
      return {BUILD_BAD_OUTPUT, PathToUtf8(dir_ / fileName) + ": cannot be created (" + file_.ErrorText() + ")"};
    }
    // The size and digest are placeholders until CloseCurrent fills them in.
    outputs_.push_back({fileName, 0, ""});
    open_ = true;
    size_ = 0;
    hash_ = Sha256();
    return {};
  }

  // Begin must have made room first, with the full size of the record. The limit is not tested
  // again here, so a caller that writes more than it announced would overrun it.
  [[nodiscard]] bool Write(std::span<const uint8_t> data) {
    hash_.Update(data);
    size_ += data.size();
    return file_.Write(data);
  }

  // Why the last Write failed, naming the file.
  BuildResult WriteFailure() const {
    // Needs at least one file started by Begin, as back() on an empty list is undefined.
    return {BUILD_BAD_OUTPUT, PathToUtf8(dir_ / outputs_.back().name) + ": cannot be written (" +
                                  file_.ErrorText() + ")"};
  }

  // The last file is closed only here; without this call its entry would keep a size of 0 and no
  // digest. The summaries are appended behind what outputs already holds.
  [[nodiscard]] BuildResult Finish(std::vector<OutputSummary>& outputs) {
    if (open_) {
      if (BuildResult r = CloseCurrent(); r.code != BUILD_OK) return r;
    }
    outputs.insert(outputs.end(), outputs_.begin(), outputs_.end());
    return {};
  }

 private:
  BuildResult CloseCurrent() {
    open_ = false;
    outputs_.back().size = size_;
    outputs_.back().sha256 = hash_.FinishHex();
    if (!file_.Close()) return WriteFailure();
    return {};
  }

  fs::path dir_;
  uint64_t maxSize_;
  OutputFile file_;
  Sha256 hash_;
  bool open_ = false;
  uint64_t size_ = 0;
  std::vector<OutputSummary> outputs_;
};

// Carries out one build. The scans and work_ belong to that build, so an object is good for a
// single Run, and the options and summary it refers to must outlive it.
class Builder {
 public:
  Builder(const BuildOptions& options, BuildSummary& summary)
      : options_(options), summary_(summary) {}

  BuildResult Run();

 private:
  BuildResult Scan();
  BuildResult Plan();
  void CheckFolders(const std::map<std::string, const std::string*, std::less<>>& oldFolders,
                    const std::set<std::string>& holdingRecords);
  void CaseRenamed(const std::string& before, const std::string& name, const char* suffix = "");
  BuildResult Compare(FileWork& work, const TreeFile& before, bool& changed);
  BuildResult ChooseInPlaceOrWhole(FileWork& work);
  BuildResult WriteWholeFiles(PayloadWriter& payloads);
  BuildResult WriteInPlaceFiles(PayloadWriter& payloads);
  BuildResult CheckUnchangedInputs();
  void Progress(const char* phase, uint64_t done, uint64_t total) {
    if (options_.progress) options_.progress({phase, done, total});
  }
  bool Interrupted() const { return options_.interrupted != nullptr && options_.interrupted->load(); }
  // A negative option picks the header size as the gap, because that is what starting another
  // record costs. If a header took 40 bytes, carrying 30 unchanged bytes between two changes would
  // be cheaper than a second record, and carrying 50 would not.
  uint64_t MergeGap(const FileWork& work) const {
    return options_.mergeGap >= 0 ? static_cast<uint64_t>(options_.mergeGap)
                                  : HeaderBytes(work, Plan::kInPlace);
  }

  const BuildOptions& options_;
  BuildSummary& summary_;
  PatchOutput output_;
  TreeScan old_, new_;
  std::vector<FileWork> work_;  // NEW's files that become records, by name
};

BuildResult Builder::Scan() {
  if (std::string e = ScanTree(options_.oldRoot, options_.ignore, old_); !e.empty()) {
    return {BUILD_BAD_INPUT, "OLD: " + e};
  }
  if (std::string e = ScanTree(options_.newRoot, options_.ignore, new_); !e.empty()) {
    return {BUILD_BAD_INPUT, "NEW: " + e};
  }
  // ignoreMatched runs parallel to the ignore list in both scans. A pattern that matches in just
  // one tree is normal, for example for a file that only NEW has.
  for (size_t i = 0; i < options_.ignore.size(); ++i) {
    if (!old_.ignoreMatched[i] && !new_.ignoreMatched[i]) {
      summary_.warnings.push_back("--ignore " + options_.ignore[i] + " matches nothing in OLD or NEW");
    }
  }
  // Output inside a tree would alter the very input it is made from. Run opens the output only
  // after this, so nothing has been created there yet.
  for (const fs::path* root : {&options_.oldRoot, &options_.newRoot}) {
    if (LiesInside(options_.patchDir, *root)) {
      return {BUILD_BAD_INPUT, PathToUtf8(options_.patchDir) + ": the patch folder lies inside " +
                                   PathToUtf8(*root)};
    }
  }
  return {};
}

// Finds the runs of NEW that differ from OLD, and whether there are any. NEW must be at least as
// long as OLD, which Plan ensures: the loop reads both files up to OLD's length, and the
// subtraction after it would wrap otherwise.
BuildResult Builder::Compare(FileWork& work, const TreeFile& before, bool& changed) {
  const fs::path oldPath = options_.oldRoot / PathFromUtf8(before.name);
  InputFile a, b;
  if (!a.Open(oldPath)) return {BUILD_BAD_INPUT, PathToUtf8(oldPath) + ": cannot be opened"};
  if (!b.Open(work.newPath)) return {BUILD_BAD_INPUT, PathToUtf8(work.newPath) + ": cannot be opened"};
  const uint64_t oldSize = before.stamp.size;
  const uint64_t newSize = work.file->stamp.size;
  RunCollector runs(MergeGap(work));
  std::vector<uint8_t> pa(kPieceBytes), pb(kPieceBytes);
  for (uint64_t at = 0; at < oldSize; at += kPieceBytes) {
    if (Interrupted()) return kInterrupted;
    // The last piece may be short: 2.5 MiB are read as 1, 1 and 0.5. A read that returns less than
    // asked means the file no longer has its scanned size.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, oldSize - at));
    if (a.Read({pa.data(), n}) != n) {
      return {BUILD_BAD_INPUT, PathToUtf8(oldPath) + ": changed while it was being read"};
    }
    if (b.Read({pb.data(), n}) != n) {
      return {BUILD_BAD_INPUT, PathToUtf8(work.newPath) + ": changed while it was being read"};
    }
    runs.Compare(at, {pa.data(), n}, {pb.data(), n});
  }
  // All that lies beyond OLD's end is new: growing from 100 to 130 bytes adds a run of 30 at
  // offset 100. With equal sizes the length is 0, and the next line relies on that adding no run.
  runs.AddChanged(oldSize, newSize - oldSize);
  changed = !runs.runs().empty();
  const uint64_t header = HeaderBytes(work, Plan::kInPlace);
  // Keeps the subtraction below from wrapping to a huge number. Equality is refused too, as it
  // would leave no byte for data.
  if (options_.maxPayloadSize <= header) {
    return {BUILD_BAD_INPUT, work.file->name + ": an in-place record does not fit a payload"};
  }
  // Leaves room for the header: with a limit of 1000 and a header of 40, a run holds at most 960
  // bytes, so its record fits one payload file.
  work.runs = SplitRuns(runs.runs(), std::min(kMaxInPlaceRun, options_.maxPayloadSize - header));
  return {};
}

// In place unless the in-place records would take more bytes than the
// whole-file record. Compression stops as soon as the image has grown past
// the in-place bytes, which for a few scattered changes is the first block.
// A file that goes whole after all is compressed again with the other
// whole files: rare, and it keeps one file's blocks from being held twice.
BuildResult Builder::ChooseInPlaceOrWhole(FileWork& work) {
  const uint64_t header = HeaderBytes(work, Plan::kInPlace);
  InPlaceFile report{work.file->name, work.file->stamp.size, work.runs.size(), 0, 0, false};
  // Every run pays for a header of its own: three runs of 10 bytes with 40-byte headers cost 150
  // bytes, not 30.
  for (const ByteRun& run : work.runs) {
    report.changedBytes += run.length;
    report.inPlaceBytes += header + run.length;
  }
  const uint64_t size = work.file->stamp.size;
  const uint64_t blocks = BlockCount(size);
  std::vector<BlockJob> jobs;
  const uint32_t dictionary = BlockDictionarySize(size, kImageBlockSize);
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t offset = i * kImageBlockSize;
    jobs.push_back({&work.newPath, offset,
                    static_cast<uint32_t>(std::min<uint64_t>(kImageBlockSize, size - offset)),
                    dictionary});
  }
  // Starts with what the whole-file record needs besides its blocks, so both totals count headers
  // and can be compared directly.
  uint64_t wholeBytes = HeaderBytes(work, Plan::kWhole) + ImageHeadBytes(blocks);
  const std::string error = CompressBlocks(jobs, options_.threads, options_.level,
                                           [&](size_t, std::vector<uint8_t>& block) {
                                             wholeBytes += block.size();
                                             // Returning false ends the compression. By then the
                                             // outcome is settled, since further blocks could only
                                             // add to wholeBytes; a tie stays in place.
                                             return wholeBytes < report.inPlaceBytes && !Interrupted();
                                           });
  // Must come before the comparison: an interrupt stops the blocks early, and a wholeBytes that is
  // still small would look like a win for the whole file.
  if (Interrupted()) return kInterrupted;
  if (!error.empty()) return {BUILD_BAD_INPUT, error};
  report.sentWhole = wholeBytes < report.inPlaceBytes;
  work.plan = report.sentWhole ? Plan::kWhole : Plan::kInPlace;
  // WriteInPlaceFiles adds up the runs of every entry for its progress total, so a file that goes
  // whole must keep none.
  if (report.sentWhole) work.runs.clear();
  work.report = summary_.inPlace.size();
  summary_.inPlace.push_back(std::move(report));
  return {};
}

// The patch names files as NEW does; Windows opens the old file by that
// name and, writing it in place or over it, keeps the old one's case.
void Builder::CaseRenamed(const std::string& before, const std::string& name, const char* suffix) {
  // suffix is "/" for a folder and empty for a file; it is added to both names and also picks the
  // word in the message.
  summary_.warnings.push_back("NEW: " + name + suffix + " is OLD's " + before + suffix +
                              " in another case: patched as the same " + (*suffix ? "folder" : "file") +
                              ", and Windows keeps the name " + std::string(LastComponent(before)));
}

// A patch creates a folder only on the way to a file it writes, so an empty
// folder of NEW that OLD lacks stays missing there; a folder whose case
// alone changed keeps its old name, as files do.
void Builder::CheckFolders(const std::map<std::string, const std::string*, std::less<>>& oldFolders,
                           const std::set<std::string>& holdingRecords) {
  for (const std::string& folder : new_.folders) {
    const std::string key = NameKey(folder);
    const auto found = oldFolders.find(key);
    if (found != oldFolders.end()) {
      // Only the last component is compared, so a folder renamed from Data to DATA is reported
      // once and not again for each folder below it.
      if (LastComponent(*found->second) != LastComponent(folder)) CaseRenamed(*found->second, folder, "/");
    } else if (!holdingRecords.contains(key)) {
      summary_.warnings.push_back("NEW: " + folder + "/: an empty folder, which the patch cannot create in OLD "
                                  "(a patch creates only the folders that hold its files)");
    }
  }
}

// Names are looked up by their NameKey: a file of NEW is the file of OLD
// that Windows would open for it, whatever the case of either name.
BuildResult Builder::Plan() {
  std::map<std::string, const TreeFile*, std::less<>> oldFiles;       // by key
  std::map<std::string, const std::string*, std::less<>> oldFolders;  // by key
  for (const TreeFile& f : old_.files) oldFiles.emplace(NameKey(f.name), &f);
  for (const std::string& f : old_.folders) oldFolders.emplace(NameKey(f), &f);
  std::set<std::string, std::less<>> newNames;  // keys
  std::set<std::string> holdingRecords;         // keys of the folders of NEW's files

  uint64_t compareTotal = 0, compareDone = 0;
  // Adds up the work ahead so that progress has a total. The condition has to agree with the files
  // that raise compareDone in the main loop, or the count would not end at the total.
  for (const TreeFile& f : new_.files) {
    if (oldFiles.contains(NameKey(f.name)) && (options_.includeGameIni || !IsGameIni(f.name))) {
      compareTotal += f.stamp.size;
    }
  }
  for (const TreeFile& file : new_.files) {
    if (!options_.includeGameIni && IsGameIni(file.name)) {
      summary_.gameIniLeftOut = true;
      continue;
    }
    const std::string key = NameKey(file.name);
    newNames.insert(key);
    // Collects each folder on the way to the file: data/maps/a.bin adds data and data/maps.
    // CheckFolders then knows which folders come into being along with a file.
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      holdingRecords.insert(key.substr(0, slash));
    }
    if (std::string problem = RecordNameProblem(file.name); !problem.empty()) {
      return {BUILD_BAD_INPUT, "NEW: " + file.name + ": " + problem};
    }
    if (std::string warning = RecordNameRoomWarning(file.name); !warning.empty()) {
      summary_.warnings.push_back("NEW: " + file.name + ": " + warning);
    }
    if (oldFolders.contains(key)) {
      return {BUILD_BAD_INPUT, "NEW: " + file.name + ": OLD has a folder of that name, which a patch cannot remove"};
    }
    // A file of OLD in the place of any parent folder blocks the path, so each prefix is looked
    // up: for a/b/c.txt these are a and a/b.
    for (size_t slash = file.name.find('/'); slash != std::string::npos;
         slash = file.name.find('/', slash + 1)) {
      if (oldFiles.contains(NameKey(std::string_view(file.name).substr(0, slash)))) {
        return {BUILD_BAD_INPUT, "NEW: " + file.name + ": OLD has a file " + file.name.substr(0, slash) +
                                     " where NEW has a folder, which a patch cannot change"};
      }
    }

    // The plan starts as whole, which is final for a file that OLD lacks. The result of
    // AppendUtf16 can be ignored because RecordNameProblem has already refused names that are not
    // valid UTF-8.
    FileWork work{&file, {}, Plan::kWhole, options_.newRoot / PathFromUtf8(file.name), {}, SIZE_MAX};
    (void)AppendUtf16(file.name, work.name16);
    const auto before = oldFiles.find(key);
    if (before != oldFiles.end()) {
      if (LastComponent(before->second->name) != LastComponent(file.name)) {
        CaseRenamed(before->second->name, file.name);
      }
      const uint64_t oldSize = before->second->stamp.size;
      const uint64_t newSize = file.stamp.size;
      // Small files and shrunk ones are sent whole when they changed; a
      // small file that grew has changed for certain.
      if (newSize >= oldSize && (newSize >= options_.smallFileLimit || newSize == oldSize)) {
        bool changed = false;
        if (BuildResult r = Compare(work, *before->second, changed); r.code != BUILD_OK) return r;
        compareDone += newSize;
        Progress("compare", compareDone, compareTotal);
        // The file gets no record, but its key is already in newNames, so it is not taken for one
        // left behind.
        if (!changed) {
          ++summary_.unchanged;
          continue;
        }
        if (newSize >= options_.smallFileLimit) {
          if (BuildResult r = ChooseInPlaceOrWhole(work); r.code != BUILD_OK) return r;
        } else {
          // Compare was needed only to learn whether the file changed. The runs go, as the file is
          // sent whole and they would count towards the in-place total.
          work.runs.clear();
        }
      } else {
        // Nothing was read, but compareTotal includes this file, so the count has to move on all
        // the same.
        compareDone += newSize;
      }
    }
    work_.push_back(std::move(work));
  }
  // These files are only reported; no record is made for them.
  for (const TreeFile& file : old_.files) {
    if (newNames.contains(NameKey(file.name))) continue;
    // A game ini of NEW was skipped before its key reached newNames, so without this test the one
    // in OLD would be listed as left behind.
    if (!options_.includeGameIni && IsGameIni(file.name)) continue;
    summary_.leftBehind.push_back(file.name);
  }
  CheckFolders(oldFolders, holdingRecords);
  return {};
}

BuildResult Builder::WriteWholeFiles(PayloadWriter& payloads) {
  std::vector<const FileWork*> files;
  for (const FileWork& w : work_) {
    if (w.plan == Plan::kWhole) files.push_back(&w);
  }
  std::vector<BlockJob> jobs;
  uint64_t total = 0;
  for (const FileWork* w : files) {
    const uint64_t size = w->file->stamp.size;
    const uint32_t dictionary = BlockDictionarySize(size, kImageBlockSize);
    // An empty file adds no job here, so no callback will ever arrive on its behalf.
    for (uint64_t offset = 0; offset < size; offset += kImageBlockSize) {
      jobs.push_back({&w->newPath, offset,
                      static_cast<uint32_t>(std::min<uint64_t>(kImageBlockSize, size - offset)),
                      dictionary});
    }
    total += size;
  }

  // The record's header and table need every block's size, so a file's
  // blocks are held (once) until its last one arrives, then written out.
  size_t fileAt = 0;
  uint64_t done = 0;
  std::vector<std::vector<uint8_t>> pending;
  BuildResult failure;
  // Writes each file whose blocks are all there. Blocks are matched to files by count alone, so
  // they must arrive in the order of jobs; pending holds those of files[fileAt] and no other.
  auto writeReady = [&]() -> bool {
    // A loop and not a single test: once a file is written, files without blocks that come next
    // are complete at once.
    while (fileAt < files.size() && pending.size() == BlockCount(files[fileAt]->file->stamp.size)) {
      const FileWork& w = *files[fileAt];
      const uint64_t size = w.file->stamp.size;
      // The data size covers the image header, the table and every block. Begin needs it with the
      // record header added, before the first byte is written, to decide whether the record starts
      // a new payload file.
      uint64_t dataSize = ImageHeadBytes(pending.size());
      for (const auto& block : pending) dataSize += block.size();
      failure = payloads.Begin(HeaderBytes(w, Plan::kWhole) + dataSize, w.file->name);
      if (failure.code != BUILD_OK) return false;
      std::vector<uint8_t> head;
      AppendRecordHeader(head, RECORD_WHOLE_FILE, w.name16, dataSize, 0);
      AppendImageHeader(head, size, kImageBlockSize);
      for (const auto& block : pending) AppendImageTableEntry(head, static_cast<uint32_t>(block.size()));
      bool ok = payloads.Write(head);
      // After the first failed write the rest are skipped, so WriteFailure reports the error that
      // stopped the record.
      for (const auto& block : pending) ok = ok && payloads.Write(block);
      if (!ok) {
        failure = payloads.WriteFailure();
        return false;
      }
      summary_.whole.push_back(w.file->name);
      summary_.bytesIn += size;
      pending.clear();
      ++fileAt;
    }
    return true;
  };
  // Files without blocks at the front of the list are written here, before any callback. When no
  // file has blocks, this call writes them all.
  if (!writeReady()) return failure;
  const std::string error = CompressBlocks(jobs, options_.threads, options_.level,
                                           [&](size_t index, std::vector<uint8_t>& block) {
                                             // Takes the block's storage over, so no compressed
                                             // block is copied.
                                             pending.push_back(std::move(block));
                                             done += jobs[index].length;
                                             Progress("compress", done, total);
                                             if (Interrupted()) failure = kInterrupted;
                                             return failure.code == BUILD_OK && writeReady();
                                           });
  // Looked at before error, because a stop that the callback asked for has its true cause in
  // failure.
  if (failure.code != BUILD_OK) return failure;
  if (!error.empty()) return {BUILD_BAD_INPUT, error};
  return {};
}

BuildResult Builder::WriteInPlaceFiles(PayloadWriter& payloads) {
  uint64_t total = 0, done = 0;
  for (const FileWork& w : work_) {
    // No test of the plan is needed, since files that go whole had their runs cleared.
    for (const ByteRun& run : w.runs) total += run.length;
  }
  std::vector<uint8_t> piece(kPieceBytes);
  for (const FileWork& w : work_) {
    if (w.plan != Plan::kInPlace) continue;
    InputFile file;
    if (!file.Open(w.newPath)) return {BUILD_BAD_INPUT, PathToUtf8(w.newPath) + ": cannot be opened"};
    for (const ByteRun& run : w.runs) {
      // Each run becomes a record of its own that repeats the file's name, so the runs of one file
      // may end up in different payload files.
      if (BuildResult r = payloads.Begin(HeaderBytes(w, Plan::kInPlace) + run.length, w.file->name);
          r.code != BUILD_OK) {
        return r;
      }
      std::vector<uint8_t> head;
      AppendRecordHeader(head, RECORD_IN_PLACE, w.name16, run.length, run.offset);
      if (!payloads.Write(head)) return payloads.WriteFailure();
      for (uint64_t at = 0; at < run.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, run.length - at));
        // Only the changed range is read, at its offset in NEW. A short read means the file has
        // shrunk since it was scanned.
        if (file.ReadAt(run.offset + at, {piece.data(), n}) != n) {
          return {BUILD_BAD_INPUT, PathToUtf8(w.newPath) + ": changed while it was being read"};
        }
        if (Interrupted()) return kInterrupted;
        if (!payloads.Write({piece.data(), n})) return payloads.WriteFailure();
        at += n;
        done += n;
      }
      // Counts only the changed bytes, whereas a whole file counts with its full size.
      summary_.bytesIn += run.length;
      Progress("write", done, total);
    }
  }
  return {};
}

// A file whose size or time moved since the scan was read in two states.
BuildResult Builder::CheckUnchangedInputs() {
  const std::pair<const fs::path*, const TreeScan*> trees[] = {{&options_.oldRoot, &old_},
                                                               {&options_.newRoot, &new_}};
  for (const auto& [root, scan] : trees) {
    for (const TreeFile& file : scan->files) {
      // Covers every scanned file of both trees, also those that were never opened, since their
      // sizes alone shaped the plan. A file that has vanished fails StampOf and is reported the
      // same way.
      FileStamp now;
      const fs::path path = *root / PathFromUtf8(file.name);
      if (!StampOf(path, now) || !(now == file.stamp)) {
        return {BUILD_BAD_INPUT, PathToUtf8(path) + ": changed while it was being read"};
      }
    }
  }
  return {};
}

BuildResult Builder::Run() {
  if (BuildResult r = Scan(); r.code != BUILD_OK) return r;
  // After Scan, so that unusable trees leave the output alone, and before Plan, so that an
  // unusable output is reported before the long comparison.
  if (std::string e = output_.Open(options_.patchDir, options_.force); !e.empty()) {
    return {BUILD_BAD_OUTPUT, e};
  }
  if (BuildResult r = Plan(); r.code != BUILD_OK) return r;
  if (work_.empty()) {
    return {BUILD_BAD_INPUT, "OLD and NEW hold the same files: there is nothing to patch"};
  }

  PayloadWriter payloads(output_.staging(), options_.maxPayloadSize);
  const fs::path configPath = output_.staging() / kConfigFileName;
  if (!WriteWholeFile(configPath, options_.configText)) {
    return {BUILD_BAD_OUTPUT, PathToUtf8(configPath) + ": cannot be written"};
  }
  Sha256 configHash;
  configHash.Update({reinterpret_cast<const uint8_t*>(options_.configText.data()),
                     options_.configText.size()});
  // The configuration has to be the first entry: Finish appends the payloads behind it, and the
  // sum at the end starts at index 1 to count payloads only.
  summary_.outputs.push_back({kConfigFileName, options_.configText.size(), configHash.FinishHex()});

  BuildResult result = WriteWholeFiles(payloads);
  if (result.code == BUILD_OK) result = WriteInPlaceFiles(payloads);
  if (result.code == BUILD_OK) result = payloads.Finish(summary_.outputs);
  // Has to follow the last read of the inputs and precede the commit, or a patch made from mixed
  // states could get out.
  if (result.code == BUILD_OK) result = CheckUnchangedInputs();
  // The last look at the interrupt. Every earlier return also skips the Commit, so a failed build
  // does not put its staged files in place.
  if (result.code == BUILD_OK && Interrupted()) result = kInterrupted;
  if (result.code != BUILD_OK) return result;
  if (std::string e = output_.Commit(); !e.empty()) return {BUILD_BAD_OUTPUT, e};
  for (size_t i = 1; i < summary_.outputs.size(); ++i) summary_.bytesStored += summary_.outputs[i].size;
  return {};
}

}  // namespace

// The whole name is compared, not just its last component, and the case of letters does not
// matter.
bool IsGameIni(std::string_view name) { return NameKey(name) == NameKey(std::string_view(kGameIniName)); }

std::string RecordNameProblem(std::string_view name) {
  std::u16string wide;
  if (!AppendUtf16(name, wide)) return "the name is not valid UTF-8";
  // Counted in UTF-16 units, so a character outside the basic plane takes two. A name of exactly
  // kNameUnits is already too long.
  if (wide.size() >= kNameUnits) {
    return "the name is " + std::to_string(wide.size()) + " UTF-16 units long; a record name holds at most " +
           std::to_string(kNameUnits - 1);
  }
  for (const char c : name) {
    // The cast matters: where char is signed, the bytes of non-ASCII letters are negative and
    // would count as control characters. A backslash is refused because names here are divided by
    // "/".
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\<>:\"|?*").find(c) != std::string_view::npos) {
      return "the name holds a character that Windows does not allow in file names";
    }
  }
  if (!IsSafeRecordName(wide)) return "the name would reach outside the game folder or name a device";
  size_t start = 0;
  for (;;) {
    // Without another slash, find gives npos and min turns it into the name's end, which makes the
    // last component end the loop.
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, end - start);
    // Applies to folders as well: maps./a.bin is refused for its first part. Empty parts are
    // passed over, since back() needs a character.
    if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
      return "a part of the name ends in a dot or a space, which Windows drops";
    }
    if (end == name.size()) break;
    start = end + 1;
  }
  return "";
}

std::string RecordNameRoomWarning(std::string_view name) {
  constexpr size_t kLongestPath = 259;    // MAX_PATH less the terminating zero
  constexpr size_t kLongestFolder = 247;  // CreateDirectoryW's MAX_PATH - 12, less the zero
  const size_t slash = name.rfind('/');
  std::u16string path, folder;
  // Invalid UTF-8 gives no warning here; RecordNameProblem refuses it, and Plan asks that one
  // first.
  if (!AppendUtf16(name, path) ||
      !AppendUtf16(name.substr(0, slash == std::string_view::npos ? 0 : slash), folder)) {
    return "";
  }
  // The tighter of two limits counts: a path of 100 units with folders of 60 leaves 159 and 187,
  // so room is 159. The inner min keeps the unsigned subtraction from wrapping, and a path of 300
  // units gives a room of 0.
  const size_t room = std::min(kLongestPath - std::min(path.size(), kLongestPath),
                               kLongestFolder - std::min(folder.size(), kLongestFolder));
  if (room >= kTypicalRootUnits) return "";
  return "the name is " + std::to_string(path.size()) + " UTF-16 units long (its folders " +
         std::to_string(folder.size()) + "); the installer can write it only into a game folder of at most " +
         std::to_string(room) + " units, as Windows limits paths to " + std::to_string(kLongestPath) +
         " units and folders to " + std::to_string(kLongestFolder) + " (names of up to " +
         std::to_string(kLongestPath - kTypicalRootUnits) + " units, folders of up to " +
         std::to_string(kLongestFolder - kTypicalRootUnits) + ", leave room for " +
         std::to_string(kTypicalRootUnits) + ")";
}

BuildResult BuildPatch(const BuildOptions& options, BuildSummary& summary) {
  // Builder only adds to the summary, so results left from an earlier build would be mixed into
  // this one.
  summary = {};
  Builder builder(options, summary);
  return builder.Run();
}

}  // namespace qpatch::tools
