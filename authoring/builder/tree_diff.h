// The changed byte runs between two versions of a file that kept or grew
// its size: the bytes an in-place patch must write. RunCollector and the
// run lists are pure, over caller data, fed piece by piece so that files of
// any size stream through (one object per file; any thread); the diff
// tasks read the two files from disk on a pool of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "authoring/system/file_io.h"
#include "authoring/system/jobs.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

struct ByteRun {
  uint64_t offset;
  uint64_t length;
  bool operator==(const ByteRun&) const = default;
};

// Collects runs of differing bytes, joining two runs when at most mergeGap
// equal bytes lie between them: an in-place record's header (19 bytes plus
// twice the name's length) costs more than a gap that short.
class RunCollector {
 public:
  explicit RunCollector(uint64_t mergeGap) : mergeGap_(mergeGap) {}

  // The next piece of both files at the same offset (pieces come in order
  // and without gaps).
  void Compare(uint64_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after);
  // Bytes [offset, offset + length) are changed whatever they held (a
  // grown file's tail).
  void AddChanged(uint64_t offset, uint64_t length);

  const std::vector<ByteRun>& runs() const { return runs_; }

 private:
  uint64_t mergeGap_;
  std::vector<ByteRun> runs_;
};

// The runs of after against before, with before no longer than after.
std::vector<ByteRun> DiffRuns(std::span<const uint8_t> before, std::span<const uint8_t> after,
                              uint64_t mergeGap);

// The byte ranges changed in any of several run lists (each sorted by
// offset), joined again with mergeGap: the runs that bring every one of the
// old versions to the new one. Equal to collecting the union of the changed
// bytes directly, since every gap inside a joined run is at most mergeGap.
std::vector<ByteRun> UniteRuns(const std::vector<std::vector<ByteRun>>& lists, uint64_t mergeGap);

// Runs cut so that none is longer than maxLength (at least 1), for records
// that must fit a payload.
std::vector<ByteRun> SplitRuns(const std::vector<ByteRun>& runs, uint64_t maxLength);

// A comparison of a file of NEW with its version in an old tree, over the
// old file's bytes [from, to); the piece that ends the old file also takes
// NEW's grown tail.
struct DiffTask {
  size_t file = 0;  // the caller's: which file
  size_t tree = 0;  // the caller's: which old tree
  fs::path oldPath;
  fs::path newPath;
  const std::string* treeName = nullptr;  // as Problem::tree names the old tree
  uint64_t oldSize = 0, newSize = 0;      // oldSize at most newSize
  uint64_t mergeGap = 0;
  uint64_t from = 0, to = 0;
  std::vector<ByteRun> runs;  // once run: the piece's runs
};

// Appends file's tasks: pieces of at most 32 MiB of the old file, so that a
// few large archives still keep every thread busy. from, to and runs of
// file are ignored.
void AddDiffTasks(const DiffTask& file, std::vector<DiffTask>& tasks);

// Runs every task on up to threads threads, each old tree read once and the
// trees side by side. progress(done, total), in old bytes compared, is
// called on the calling thread as each task finishes. Returns the first
// failure: a file that cannot be opened or that changed while read, or
// kBuildInterrupted once interrupted (may be null) is set.
[[nodiscard]] Problem RunDiffTasks(std::vector<DiffTask>& tasks, Jobs threads,
                                   const std::atomic<bool>* interrupted,
                                   const std::function<void(uint64_t done, uint64_t total)>& progress);

}  // namespace qpatch::authoring
