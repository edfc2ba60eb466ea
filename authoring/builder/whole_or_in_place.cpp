/*
 * Chooses between a whole record and in-place records by having blocks compressed a few at a time
 * until bounds on the whole record settle it. A round is NextRound, then Tried for each job, then
 * EndRound; ChoiceRounds holds the sizes and the kept blocks between these steps. NextRound counts
 * blocks as tried when it hands them out, while Tried adds their bytes, so a file's choice is
 * meaningful only once all its blocks of the round are back.
 */
#include "authoring/builder/whole_or_in_place.h"

#include <algorithm>
#include <utility>

#include "authoring/builder/lzma_encoder.h"
#include "format/image_header.h"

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
  // With a lower bound of 100000, in-place records of up to 100500 bytes are chosen without
  // compressing more.
  if (inPlace <= lower + lower / kChoiceSlack) return {Choice::kInPlace, 0};
  const uint64_t upper = lower + left * blockBound;
  if (upper <= inPlace + inPlace / kChoiceSlack) return {Choice::kWhole, 0};
  if (s.blocksTried == 0) return {Choice::kUndecided, std::min(kSampleBlocks, left)};

  // At least 1, because the average is a divisor below.
  const uint64_t average = std::max<uint64_t>(1, s.triedBytes / s.blocksTried);
  uint64_t want;
  if (lower + average * left >= inPlace) {
    // Foretold in place: until the lower bound reaches the in-place bytes.
    const uint64_t missing = inPlace - lower;  // inPlace > lower here
    // With 8000 bytes missing, an average of 1000 and a larger blockBound, this asks for 9000 /
    // 1000 = 9 blocks.
    want = std::max(CeilDiv(missing + missing / 8, average), CeilDiv(missing, blockBound));
  } else {
    // Foretold whole: until the upper bound falls to the in-place bytes,
    // each block taking its worst case less its likely size off it.
    const uint64_t excess = upper - (inPlace + inPlace / kChoiceSlack);
    // excess is above 0, as the whole case has returned by now. Capping the average at blockBound
    // - 1 keeps the divisor at 1 or more.
    want = CeilDiv(excess + excess / 8, blockBound - std::min(average, blockBound - 1));
  }
  return {Choice::kUndecided, std::clamp<uint64_t>(want, 1, left)};
}

std::vector<uint64_t> TrialOrder(uint64_t blocks) {
  const uint64_t samples = std::min(blocks, kSampleBlocks);
  std::vector<uint64_t> order;
  std::vector<char> sampled(blocks, 0);
  for (uint64_t i = 0; i < samples; ++i) {
    // The middle of each of samples equal parts: 10 blocks give 1, 3, 6 and 8. The parts are at
    // least one block long, so no block is picked twice.
    order.push_back((2 * i + 1) * blocks / (2 * samples));
    sampled[order.back()] = 1;
  }
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!sampled[b]) order.push_back(b);
  }
  return order;
}

void ChoiceRounds::Add(const File& file) {
  const uint64_t blocks = ImageBlockCount(file.size, blockSize_);
  open_.push_back(files_.size());
  files_.push_back(
      {file, {file.inPlaceBytes, file.wholeHeadBytes, blocks, 0, 0, blockSize_}, TrialOrder(blocks), {}});
}

std::vector<BlockJob> ChoiceRounds::NextRound(std::vector<size_t>& owners) {
  std::vector<BlockJob> jobs;
  owners.clear();
  for (const size_t f : open_) {
    Open& o = files_[f];
    const uint64_t need = ChooseWholeOrInPlace(o.sizes).moreBlocks;
    const uint32_t dictionary = BlockDictionarySize(o.file.size, blockSize_);
    for (uint64_t i = 0; i < need; ++i, ++o.sizes.blocksTried) {
      const uint64_t offset = o.order[o.sizes.blocksTried] * blockSize_;
      jobs.push_back({o.file.path, offset,
                      static_cast<uint32_t>(std::min<uint64_t>(blockSize_, o.file.size - offset)),
                      dictionary});
      owners.push_back(f);
    }
  }
  return jobs;
}

void ChoiceRounds::Tried(size_t file, uint64_t offset, std::vector<uint8_t>& block) {
  Open& o = files_[file];
  o.sizes.triedBytes += block.size();
  // Past the budget the block stays with the caller, though its size already counts towards the
  // choice. A later, smaller block may still fit.
  if (keptBytes_ + block.size() > keptBudget_) return;
  keptBytes_ += block.size();
  o.kept[offset / blockSize_] = std::move(block);
}

void ChoiceRounds::EndRound() {
  std::erase_if(open_, [&](size_t f) {
    const Choice c = choice(f);
    if (c == Choice::kInPlace) DropKept(f);
    return c != Choice::kUndecided;
  });
}

std::vector<uint8_t> ChoiceRounds::TakeKept(size_t file, uint64_t block) {
  // The block must be one that Kept reports, as the lookup is used unchecked.
  const auto found = files_[file].kept.find(block);
  std::vector<uint8_t> bytes = std::move(found->second);
  files_[file].kept.erase(found);
  keptBytes_ -= bytes.size();
  return bytes;
}

void ChoiceRounds::DropKept(size_t file) {
  // Gives the bytes back to the budget all files share, so that later rounds can keep more blocks.
  for (const auto& [index, block] : files_[file].kept) keptBytes_ -= block.size();
  files_[file].kept.clear();
}

}  // namespace qpatch::authoring
