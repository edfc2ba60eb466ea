// The changed byte runs between two versions of a file that kept or grew
// its size: the bytes an in-place patch must write. Pure, over caller data,
// fed piece by piece so that files of any size stream through.
// One object per file; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace qpatch::authoring
