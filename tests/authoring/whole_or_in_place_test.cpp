// The whole-or-in-place choice over the sizes a build sees: where the
// sampled blocks' forecast decides, where it leaves the choice to the exact
// check, and which blocks it asks for in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "authoring/whole_or_in_place.h"

namespace qpatch::authoring {
namespace {

struct Case {
  const char* name;
  WholeOrInPlaceSizes sizes;  // inPlaceBytes, wholeHeadBytes, blocks, blocksTried, triedBytes
  Choice choice;
  uint64_t moreBlocks;
  bool foretold;
};

const Case kCases[] = {
    // Nothing compressed yet: the samples first, however the sizes look.
    {"start asks for the samples", {1000, 100, 100, 0, 0}, Choice::kUndecided, kSampleBlocks, false},
    {"start of a file of fewer blocks asks for all", {1000, 100, 3, 0, 0}, Choice::kUndecided, 3, false},
    {"start with the head alone past the in-place bytes", {50, 100, 100, 0, 0}, Choice::kUndecided,
     kSampleBlocks, false},
    {"an empty image is decided by its head: whole", {1000, 100, 0, 0, 0}, Choice::kWhole, 0, false},
    {"an empty image is decided by its head: in place", {100, 100, 0, 0, 0}, Choice::kInPlace, 0, false},

    // The forecast of 4 samples of 100 blocks: head + tried / 4 * 100.
    {"scattered changes in a large archive: forecast in place", {1000, 100, 100, 4, 400000}, Choice::kInPlace, 0,
     true},
    {"a file rewritten through: forecast whole", {50000000, 100, 100, 4, 4000}, Choice::kWhole, 0, true},
    {"forecast exactly twice the in-place bytes: in place", {5025, 50, 100, 4, 400}, Choice::kInPlace, 0, true},
    {"forecast exactly half the in-place bytes: whole", {20200, 100, 100, 4, 400}, Choice::kWhole, 0, true},
    {"the forecast divides before it multiplies", {20200, 100, 100, 4, 403}, Choice::kWhole, 0, true},

    // Between half and twice: the exact check goes on, asking for the blocks
    // that could still leave the image below the in-place bytes.
    // 9,759,900 bytes missing, in blocks of at most 558,085 compressed bytes.
    {"forecast undecided: the missing bytes in worst-case blocks", {10000000, 100, 100, 4, 240000},
     Choice::kUndecided, 18, false},
    {"forecast undecided: at least one block", {300000, 100, 100, 4, 8000}, Choice::kUndecided, 1, false},
    {"forecast undecided: no more than are left", {60000000, 100, 10, 4, 24000000}, Choice::kUndecided, 6,
     false},

    // The exact check: the whole record's bytes so far are a lower bound.
    {"exact: the compressed blocks reach the in-place bytes", {300000, 100, 100, 9, 299900}, Choice::kInPlace, 0,
     false},
    {"exact: every block compressed and still below", {300000, 100, 100, 100, 299899}, Choice::kWhole, 0, false},
    {"exact: below and blocks left", {300000, 100, 100, 9, 200000}, Choice::kUndecided, 1, false},
    {"no forecast for a file of no more blocks than the samples: whole", {300000, 100, 4, 4, 1000},
     Choice::kWhole, 0, false},
    {"no forecast for a file of no more blocks than the samples: in place", {1000, 100, 4, 4, 300000},
     Choice::kInPlace, 0, false},
    {"no forecast once past the samples", {50000000, 100, 100, 5, 5000}, Choice::kUndecided, 90, false},
};

TEST(WholeOrInPlace, ChoiceTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ChoiceStep step = ChooseWholeOrInPlace(c.sizes);
    EXPECT_EQ(step.choice, c.choice);
    EXPECT_EQ(step.moreBlocks, c.moreBlocks);
    EXPECT_EQ(step.foretold, c.foretold);
  }
}

TEST(WholeOrInPlace, TrialOrderSamplesSpreadThenTheRestFromTheStart) {
  EXPECT_EQ(TrialOrder(10), (std::vector<uint64_t>{1, 3, 6, 8, 0, 2, 4, 5, 7, 9}));
  EXPECT_EQ(TrialOrder(3), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(TrialOrder(0), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace qpatch::authoring
