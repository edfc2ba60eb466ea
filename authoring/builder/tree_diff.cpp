/*
 * Finds which bytes differ between old and new versions of files and gives them as runs of offset
 * and length. AddDiffTasks cuts a file into pieces, RunDiffTasks compares the pieces in parallel,
 * and each task streams its piece through a RunCollector of its own and stores the runs in itself.
 * As collectors are not shared, a change that crosses a piece boundary comes out as two runs until
 * UniteRuns joins them. SplitRuns cuts runs that are too long for one record.
 */
#include "authoring/builder/tree_diff.h"

#include <algorithm>
#include <cerrno>

#include "authoring/system/platform.h"
#include "authoring/system/run_parallel.h"

namespace qpatch::authoring {

void RunCollector::AddChanged(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  if (!runs_.empty()) {
    ByteRun& last = runs_.back();
    const uint64_t end = last.offset + last.length;
    // offset must not lie before end, or the unsigned difference wraps and the runs are not
    // joined. With mergeGap_ 8 and a last run of {0, 10}, a change of 2 bytes at 18 leaves a gap
    // of 8 and gives {0, 20}.
    if (offset - end <= mergeGap_) {
      last.length = offset + length - last.offset;
      return;
    }
  }
  runs_.push_back({offset, length});
}

void RunCollector::Compare(uint64_t offset, std::span<const uint8_t> before,
                           std::span<const uint8_t> after) {
  const size_t n = std::min(before.size(), after.size());
  size_t i = 0;
  while (i < n) {
    // Equal bytes are skipped in bulk; the changed stretch is then measured.
    const auto differ = std::mismatch(before.begin() + static_cast<ptrdiff_t>(i),
                                      before.begin() + static_cast<ptrdiff_t>(n),
                                      after.begin() + static_cast<ptrdiff_t>(i));
    i = static_cast<size_t>(differ.first - before.begin());
    if (i == n) break;
    size_t end = i + 1;
    while (end < n && before[end] != after[end]) ++end;
    // A stretch that runs up to the end of this piece is closed here; if the next piece starts
    // with a change, the gap is 0 and AddChanged joins the two.
    AddChanged(offset + i, end - i);
    i = end;
  }
}

std::vector<ByteRun> DiffRuns(std::span<const uint8_t> before, std::span<const uint8_t> after,
                              uint64_t mergeGap) {
  RunCollector collector(mergeGap);
  collector.Compare(0, before, after.first(before.size()));
  collector.AddChanged(before.size(), after.size() - before.size());
  return collector.runs();
}

std::vector<ByteRun> UniteRuns(const std::vector<std::vector<ByteRun>>& lists, uint64_t mergeGap) {
  std::vector<ByteRun> all;
  for (const std::vector<ByteRun>& list : lists) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end(), [](const ByteRun& a, const ByteRun& b) { return a.offset < b.offset; });
  std::vector<ByteRun> out;
  for (const ByteRun& run : all) {
    if (!out.empty()) {
      ByteRun& last = out.back();
      const uint64_t end = last.offset + last.length;
      // Runs from different lists may overlap, so that is tested first: the subtraction would wrap
      // for a run that starts before end.
      if (run.offset <= end || run.offset - end <= mergeGap) {
        // The max keeps a longer earlier run whole: {10, 5} after {0, 100} leaves {0, 100}.
        last.length = std::max(end, run.offset + run.length) - last.offset;
        continue;
      }
    }
    out.push_back(run);
  }
  return out;
}

std::vector<ByteRun> SplitRuns(const std::vector<ByteRun>& runs, uint64_t maxLength) {
  std::vector<ByteRun> out;
  for (const ByteRun& run : runs) {
    // With maxLength 0 this loop would not end. {5, 10} cut at 4 gives {5, 4}, {9, 4} and {13, 2}.
    for (uint64_t done = 0; done < run.length; done += maxLength) {
      out.push_back({run.offset + done, std::min(maxLength, run.length - done)});
    }
  }
  return out;
}

namespace {

constexpr size_t kPieceBytes = 1 << 20;
// The most bytes of one file one task reads of each tree.
constexpr uint64_t kComparePiece = uint64_t{32} << 20;

Problem RunDiffTask(DiffTask& task, const std::atomic<bool>* interrupted) {
  InputFile a, b;
  if (!a.Open(task.oldPath)) {
    Problem problem(ProblemCode::kCannotOpen, Side::kOld, PathToUtf8(task.oldPath), {}, {}, ErrnoText(errno));
    problem.tree = *task.treeName;
    return problem;
  }
  if (!b.Open(task.newPath)) {
    return Problem(ProblemCode::kCannotOpen, Side::kNew, PathToUtf8(task.newPath), {}, {}, ErrnoText(errno));
  }
  RunCollector runs(task.mergeGap);
  std::vector<uint8_t> pa(kPieceBytes), pb(kPieceBytes);
  for (uint64_t at = task.from; at < task.to; at += kPieceBytes) {
    if (interrupted != nullptr && interrupted->load()) return Problem(ProblemCode::kBuildInterrupted);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, task.to - at));
    if (a.ReadAt(at, {pa.data(), n}) != n) {
      return Problem(ProblemCode::kChangedWhileRead, Side::kNone, PathToUtf8(task.oldPath));
    }
    if (b.ReadAt(at, {pb.data(), n}) != n) {
      return Problem(ProblemCode::kChangedWhileRead, Side::kNone, PathToUtf8(task.newPath));
    }
    runs.Compare(at, {pa.data(), n}, {pb.data(), n});
  }
  // Just the piece that reaches the old file's end adds the tail, so it is recorded once, and
  // after the compared bytes, as AddChanged needs. The tail is not read; with equal sizes its
  // length is 0 and nothing is added.
  if (task.to == task.oldSize) runs.AddChanged(task.to, task.newSize - task.to);
  task.runs = runs.runs();
  return {};
}

}  // namespace

void AddDiffTasks(const DiffTask& file, std::vector<DiffTask>& tasks) {
  uint64_t from = 0;
  // The body runs once even for an empty old file, giving a task over [0, 0) that records the
  // whole new file as tail. An old file of 70 MiB gives pieces of 32, 32 and 6 MiB.
  do {
    const uint64_t to = std::min(file.oldSize, from + kComparePiece);
    DiffTask& task = tasks.emplace_back(file);
    task.from = from;
    task.to = to;
    task.runs.clear();
    from = to;
  } while (from < file.oldSize);
}

Problem RunDiffTasks(std::vector<DiffTask>& tasks, Jobs threads, const std::atomic<bool>* interrupted,
                     const std::function<void(uint64_t done, uint64_t total)>& progress) {
  uint64_t total = 0, done = 0;
  // An empty old file adds 0 here, so total can be 0 and progress be called with (0, 0).
  for (const DiffTask& t : tasks) total += t.to - t.from;
  return RunParallel(
      tasks.size(), threads, [&](size_t i) { return RunDiffTask(tasks[i], interrupted); },
      [&](size_t i) {
        done += tasks[i].to - tasks[i].from;
        progress(done, total);
      });
}

}  // namespace qpatch::authoring
