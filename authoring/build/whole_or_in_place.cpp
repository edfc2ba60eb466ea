#include "authoring/build/whole_or_in_place.h"

#include <algorithm>

#include "authoring/build/lzma_encoder.h"

namespace qpatch::authoring {
namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

ChoiceStep ChooseWholeOrInPlace(const WholeOrInPlaceSizes& s) {
  const uint64_t left = s.blocks - s.blocksTried;
  const uint64_t inPlace = s.inPlaceBytes;
  const uint64_t lower = s.wholeHeadBytes + s.triedBytes;
  const uint64_t blockBound = CompressedBlockBound(s.blockSize);
  if (left == 0) return {inPlace <= lower ? Choice::kInPlace : Choice::kWhole, 0};
  if (inPlace <= lower + lower / kChoiceSlack) return {Choice::kInPlace, 0};
  const uint64_t upper = lower + left * blockBound;
  if (upper <= inPlace + inPlace / kChoiceSlack) return {Choice::kWhole, 0};
  if (s.blocksTried == 0) return {Choice::kUndecided, std::min(kSampleBlocks, left)};

  const uint64_t average = std::max<uint64_t>(1, s.triedBytes / s.blocksTried);
  uint64_t want;
  if (lower + average * left >= inPlace) {
    // Foretold in place: until the lower bound reaches the in-place bytes.
    const uint64_t missing = inPlace - lower;  // inPlace > lower here
    want = std::max(CeilDiv(missing + missing / 8, average), CeilDiv(missing, blockBound));
  } else {
    // Foretold whole: until the upper bound falls to the in-place bytes,
    // each block taking its worst case less its likely size off it.
    const uint64_t excess = upper - (inPlace + inPlace / kChoiceSlack);
    want = CeilDiv(excess + excess / 8, blockBound - std::min(average, blockBound - 1));
  }
  return {Choice::kUndecided, std::clamp<uint64_t>(want, 1, left)};
}

std::vector<uint64_t> TrialOrder(uint64_t blocks) {
  const uint64_t samples = std::min(blocks, kSampleBlocks);
  std::vector<uint64_t> order;
  std::vector<char> sampled(blocks, 0);
  for (uint64_t i = 0; i < samples; ++i) {
    order.push_back((2 * i + 1) * blocks / (2 * samples));
    sampled[order.back()] = 1;
  }
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!sampled[b]) order.push_back(b);
  }
  return order;
}

}  // namespace qpatch::authoring
