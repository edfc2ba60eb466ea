/*
 * Finds where two versions of a file differ and turns the result into sorted byte runs. Compare
 * measures each differing stretch and passes it to AddChanged, which either extends the last run
 * or starts a new one. UniteRuns and SplitRuns then work on finished lists, merging several or
 * cutting long runs.
 */
#include "authoring/tree_diff.h"

#include <algorithm>

namespace qpatch::authoring {

void RunCollector::AddChanged(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  if (!runs_.empty()) {
    ByteRun& last = runs_.back();
    const uint64_t end = last.offset + last.length;
    // The subtraction is unsigned, so offset must not lie before end. With mergeGap 2, {10, 4}
    // followed by {16, 2} has a gap of 2 and becomes {10, 8}.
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
    // A stretch cut by the end of a piece is rejoined here when the next piece continues it, as
    // the gap is then 0.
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
      // Overlap is tested first, since run.offset - end would wrap around.
      if (run.offset <= end || run.offset - end <= mergeGap) {
        // A run may lie wholly inside the last one, so the further end is kept.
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
    for (uint64_t done = 0; done < run.length; done += maxLength) {
      // With maxLength 4, {100, 10} gives {100, 4}, {104, 4} and {108, 2}.
      out.push_back({run.offset + done, std::min(maxLength, run.length - done)});
    }
  }
  return out;
}

}  // namespace qpatch::authoring
