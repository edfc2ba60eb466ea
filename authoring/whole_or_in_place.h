// Whether a large file that changed goes whole or as in-place records, as a
// pure function of the sizes known so far: the in-place records' bytes and
// the whole image's, of which a few blocks are compressed at a time. The
// builder compresses the blocks; this unit only says which and how many, and
// what they decide. Threading: pure functions, no state.
#pragma once

#include <cstdint>
#include <vector>

namespace qpatch::authoring {

// Blocks compressed first of every file that may go in place, to foretell
// its image.
inline constexpr uint64_t kSampleBlocks = 4;

// What is known of one file while its choice is made.
struct WholeOrInPlaceSizes {
  uint64_t inPlaceBytes = 0;    // the in-place records' bytes, headers included
  uint64_t wholeHeadBytes = 0;  // the whole-file record's header and image head
  uint64_t blocks = 0;          // the image's blocks
  uint64_t blocksTried = 0;     // compressed so far, in TrialOrder(blocks)
  uint64_t triedBytes = 0;      // their compressed bytes
};

enum class Choice { kUndecided, kWhole, kInPlace };

struct ChoiceStep {
  Choice choice = Choice::kUndecided;
  uint64_t moreBlocks = 0;  // kUndecided: the blocks of TrialOrder to compress next
  bool foretold = false;    // decided from the sampled blocks' forecast
};

// In place unless the in-place records would take more bytes than the
// whole-file record. The first step asks for kSampleBlocks spread over the
// file; the image they foretell decides when it is at most half the
// in-place bytes (whole: a file rewritten through) or at least twice them
// (in place: a large archive with scattered changes). Nearer than that, the
// other blocks are asked for until the whole record's bytes reach the
// in-place bytes (a lower bound of the image: in place) or the file ends
// (whole): each step asks no more blocks than could still leave the image
// below, at most one block's worst case each, and at least one.
[[nodiscard]] ChoiceStep ChooseWholeOrInPlace(const WholeOrInPlaceSizes& sizes);

// The blocks of a file of blocks blocks in the order the choice compresses
// them: kSampleBlocks spread evenly over the file, then the others from the
// start.
[[nodiscard]] std::vector<uint64_t> TrialOrder(uint64_t blocks);

}  // namespace qpatch::authoring
