/*
 * Settles the choice over repeated calls that keep no state: the caller adds the compressed sizes
 * of the blocks asked for, taken in TrialOrder, and calls again until the choice is no longer
 * kUndecided.
 */
#include "authoring/whole_or_in_place.h"

#include <algorithm>

#include "authoring/patch_builder.h"

namespace qpatch::authoring {
namespace {

// The most bytes one compressed block can take: the encoder's first guess
// at its output, which incompressible data stays below.
constexpr uint64_t kBlockBound = 5 + kImageBlockSize + kImageBlockSize / 16 + 1024;

}  // namespace

ChoiceStep ChooseWholeOrInPlace(const WholeOrInPlaceSizes& s) {
  const uint64_t left = s.blocks - s.blocksTried;
  if (s.blocksTried == 0 && s.blocks > 0) return {Choice::kUndecided, std::min(kSampleBlocks, left), false};
  // Holds only right after the samples; later calls compare exact sums.
  if (s.blocksTried == kSampleBlocks && s.blocks > kSampleBlocks) {
    const uint64_t foretold = s.wholeHeadBytes + s.triedBytes / kSampleBlocks * s.blocks;
    if (foretold * 2 <= s.inPlaceBytes) return {Choice::kWhole, 0, true};
    if (foretold / 2 >= s.inPlaceBytes) return {Choice::kInPlace, 0, true};
  }
  const uint64_t whole = s.wholeHeadBytes + s.triedBytes;
  // Tested before the end of the file, so a tie goes in place.
  if (whole >= s.inPlaceBytes) return {Choice::kInPlace, 0, false};
  if (left == 0) return {Choice::kWhole, 0, false};
  const uint64_t missing = s.inPlaceBytes - whole;
  // Rounds up; missing and left are both at least 1 here, which keeps the clamp's range valid.
  return {Choice::kUndecided, std::clamp<uint64_t>((missing + kBlockBound - 1) / kBlockBound, 1, left), false};
}

std::vector<uint64_t> TrialOrder(uint64_t blocks) {
  const uint64_t samples = std::min(blocks, kSampleBlocks);
  std::vector<uint64_t> order;
  std::vector<char> sampled(blocks, 0);
  for (uint64_t i = 0; i < samples; ++i) {
    // Middle of each equal share: 10 blocks give 1, 3, 6, 8. With samples <= blocks no index
    // repeats.
    order.push_back((2 * i + 1) * blocks / (2 * samples));
    sampled[order.back()] = 1;
  }
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!sampled[b]) order.push_back(b);
  }
  return order;
}

}  // namespace qpatch::authoring
