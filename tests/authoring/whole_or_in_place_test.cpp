// The whole-or-in-place choice over the sizes a build sees: what the bounds
// of the whole record decide at once, what only the last block decides, the
// slack a choice made early may take, and how many blocks each round asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "authoring/builder/lzma_encoder.h"
#include "authoring/builder/whole_or_in_place.h"

namespace qpatch::authoring {
namespace {

struct Case {
  const char* name;
  WholeOrInPlaceSizes sizes;  // inPlaceBytes, wholeHeadBytes, blocks, blocksTried, triedBytes
  Choice choice;
  uint64_t moreBlocks;
};

// One block compresses to at most 558,085 bytes (its worst case).
const Case kCases[] = {
    // Nothing compressed yet: the samples, unless the bounds already decide.
    {"start asks for the samples", {1000000, 100, 100, 0, 0}, Choice::kUndecided, kSampleBlocks},
    {"start of a file of fewer blocks asks for all", {1000000, 100, 3, 0, 0}, Choice::kUndecided, 3},
    {"in-place records below the image's head: in place at once", {50, 100, 100, 0, 0}, Choice::kInPlace, 0},
    {"in-place records above the image's worst case: whole at once", {2000000, 100, 3, 0, 0}, Choice::kWhole, 0},
    {"an empty image is decided by its head: whole", {1000, 100, 0, 0, 0}, Choice::kWhole, 0},
    {"an empty image is decided by its head: in place on a tie", {100, 100, 0, 0, 0}, Choice::kInPlace, 0},
    // A build id of 20 bytes in a one-block executable: the block decides.
    {"a build id: the one block first", {128, 67, 1, 0, 0}, Choice::kUndecided, 1},
    {"a build id: in place once the block is compressed", {128, 67, 1, 1, 120000}, Choice::kInPlace, 0},

    // Every block compressed: exact, by a byte.
    {"exact: the image one byte smaller", {300000, 100, 100, 100, 299899}, Choice::kWhole, 0},
    {"exact: a tie goes in place", {300000, 100, 100, 100, 299900}, Choice::kInPlace, 0},

    // Blocks left: decided only within the slack of 1/200 of the bound.
    {"in place at the lower bound plus the slack", {301500, 100, 100, 9, 299900}, Choice::kInPlace, 0},
    {"a byte past the slack asks for a block more", {301501, 100, 100, 9, 299900}, Choice::kUndecided, 1},
    {"whole at the upper bound within the slack", {564364, 100, 10, 9, 9000}, Choice::kWhole, 0},
    {"a byte short of the slack asks for a block more", {564363, 100, 10, 9, 9000}, Choice::kUndecided, 1},
    {"the worst case of the blocks left stays below: whole", {60000000, 100, 10, 4, 24000000}, Choice::kWhole, 0},

    // After the samples the forecast sets the round's size, not the choice.
    // Noise with scattered changes, 17,901,400 bytes missing at 524,400 a
    // block, an eighth more: 39.
    {"an archive foretold in place asks for the blocks that reach it", {20000000, 1000, 128, 4, 2097600},
     Choice::kUndecided, 39},
    // A rewritten text at 150,000 a block: 3,926,260 bytes of the bound too
    // many, 408,085 off it a block, an eighth more: 11.
    {"a file foretold whole asks for the blocks that bring the bound down", {50000000, 100, 100, 4, 600000},
     Choice::kUndecided, 11},
    {"no more blocks than are left", {5000000, 100, 10, 4, 2000000}, Choice::kUndecided, 6},
};

TEST(WholeOrInPlace, ChoiceTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ChoiceStep step = ChooseWholeOrInPlace(c.sizes);
    EXPECT_EQ(step.choice, c.choice);
    EXPECT_EQ(step.moreBlocks, c.moreBlocks);
  }
}

// A choice made with blocks left is never more than the slack above the
// record it passed over, whatever the blocks left compress to.
TEST(WholeOrInPlace, AnEarlyChoiceStaysWithinTheSlackOfTheExactOne) {
  constexpr uint64_t kWorst = CompressedBlockBound(524288);
  for (const uint64_t inPlace : {uint64_t{1000}, uint64_t{400000}, uint64_t{3000000}, uint64_t{20000000}}) {
    for (const uint64_t perBlock : {uint64_t{0}, uint64_t{1000}, uint64_t{300000}, kWorst}) {
      WholeOrInPlaceSizes s{inPlace, 100, 40, 0, 0};
      while (true) {
        const ChoiceStep step = ChooseWholeOrInPlace(s);
        if (step.choice != Choice::kUndecided) {
          // The extremes the untried blocks could still take.
          for (const uint64_t rest : {uint64_t{0}, kWorst}) {
            const uint64_t whole = s.wholeHeadBytes + s.triedBytes + (s.blocks - s.blocksTried) * rest;
            const uint64_t kept = step.choice == Choice::kWhole ? whole : inPlace;
            const uint64_t other = step.choice == Choice::kWhole ? inPlace : whole;
            EXPECT_LE(kept, other + other / kChoiceSlack)
                << inPlace << " in place, " << perBlock << " a block, " << s.blocksTried << " tried";
          }
          break;
        }
        ASSERT_GE(step.moreBlocks, 1u);
        ASSERT_LE(step.moreBlocks, s.blocks - s.blocksTried);
        s.blocksTried += step.moreBlocks;
        s.triedBytes += step.moreBlocks * perBlock;
      }
    }
  }
}

TEST(WholeOrInPlace, TrialOrderSamplesSpreadThenTheRestFromTheStart) {
  EXPECT_EQ(TrialOrder(10), (std::vector<uint64_t>{1, 3, 6, 8, 0, 2, 4, 5, 7, 9}));
  EXPECT_EQ(TrialOrder(3), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(TrialOrder(0), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace qpatch::authoring

namespace qpatch::authoring {
namespace {

// The rounds over several files: only the undecided ask for blocks, in
// their trial order; the blocks tried are kept within the budget (a block
// taken frees its share); a file decided in place keeps none.
TEST(WholeOrInPlace, RoundsAskOnlyForTheUndecidedAndKeepWithinTheBudget) {
  constexpr uint32_t kBlock = kMinBlockSize;
  const fs::path undecided = "x.bin", inPlace = "y.bin";
  ChoiceRounds rounds(kBlock, 2500);
  rounds.Add({&undecided, 10 * uint64_t{kBlock}, 300000, 100});
  rounds.Add({&inPlace, 10 * uint64_t{kBlock}, 50, 100});
  const std::vector<uint64_t> order = TrialOrder(10);

  std::vector<size_t> owners;
  std::vector<BlockJob> jobs = rounds.NextRound(owners);
  ASSERT_EQ(jobs.size(), kSampleBlocks);
  EXPECT_EQ(owners, std::vector<size_t>(kSampleBlocks, 0));
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].file, &undecided);
    EXPECT_EQ(jobs[i].offset, order[i] * kBlock);
    EXPECT_EQ(jobs[i].length, kBlock);
    std::vector<uint8_t> block(1000, static_cast<uint8_t>(i));
    rounds.Tried(owners[i], jobs[i].offset, block);
  }
  rounds.EndRound();
  EXPECT_FALSE(rounds.done());
  EXPECT_EQ(rounds.choice(1), Choice::kInPlace);
  EXPECT_FALSE(rounds.Kept(1, 0));
  EXPECT_EQ(rounds.sizes(0).blocksTried, kSampleBlocks);
  EXPECT_EQ(rounds.sizes(0).triedBytes, 4000u);
  // Two blocks of 1000 fit the budget of 2500; the others were counted only.
  EXPECT_TRUE(rounds.Kept(0, order[0]));
  EXPECT_TRUE(rounds.Kept(0, order[1]));
  EXPECT_FALSE(rounds.Kept(0, order[2]));
  EXPECT_EQ(rounds.TakeKept(0, order[1]), std::vector<uint8_t>(1000, 1));
  EXPECT_FALSE(rounds.Kept(0, order[1]));

  jobs = rounds.NextRound(owners);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].offset, order[kSampleBlocks] * kBlock);
  std::vector<uint8_t> block(1000, 9);
  rounds.Tried(0, jobs[0].offset, block);
  EXPECT_TRUE(rounds.Kept(0, order[kSampleBlocks]));  // the share taken is free again
}

}  // namespace
}  // namespace qpatch::authoring
