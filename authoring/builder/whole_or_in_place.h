// Whether a file that changed and kept or grew its size goes whole or as
// in-place records, as a pure function of the sizes known so far: the
// in-place records' bytes and the whole image's, of which some blocks are
// compressed at a time. The builder compresses the blocks; this unit only
// says which and how many, and what they decide, and keeps the blocks tried
// for the files that go whole. Threading: ChooseWholeOrInPlace and
// TrialOrder are pure; a ChoiceRounds belongs to one thread (the builder's).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "authoring/builder/block_encoder.h"
#include "authoring/builder/lzma_encoder.h"

namespace qpatch::authoring {

// Blocks compressed first of every file that may go in place, spread over
// it, to foretell its image.
inline constexpr uint64_t kSampleBlocks = 4;

// A choice made before every block is compressed may be off by at most
// 1 / kChoiceSlack of the record it keeps (0.5 %): never more than that
// above the smaller record, so a patch stays within 0.5 % of the exact
// choice per file.
inline constexpr uint64_t kChoiceSlack = 200;

// What is known of one file while its choice is made.
struct WholeOrInPlaceSizes {
  uint64_t inPlaceBytes = 0;    // the in-place records' bytes, headers included
  uint64_t wholeHeadBytes = 0;  // the whole-file record's header and image head
  uint64_t blocks = 0;          // the image's blocks
  uint64_t blocksTried = 0;     // compressed so far, in TrialOrder(blocks)
  uint64_t triedBytes = 0;      // their compressed bytes
  uint32_t blockSize = kInstallerImageBlockSize;  // the image's uncompressed bytes per block
};

enum class Choice { kUndecided, kWhole, kInPlace };

struct ChoiceStep {
  Choice choice = Choice::kUndecided;
  uint64_t moreBlocks = 0;  // kUndecided: the blocks of TrialOrder to compress next
};

// Decided by bounds of the whole record, never by a forecast alone: its
// bytes are at least the head and the blocks compressed so far, and at most
// that plus one block's worst case for each block left. In place once its
// records are at most the lower bound (plus the slack); whole once the upper
// bound is at most the in-place bytes (plus the slack); with every block
// compressed, the smaller of the two, in place on a tie.
// Undecided, the first step asks for kSampleBlocks; later steps ask for as
// many blocks as the samples' average says would settle it (an eighth more,
// and never fewer than could), at least one, at most what is left. The
// forecast thus sets only how much is compressed per round, not the choice.
[[nodiscard]] ChoiceStep ChooseWholeOrInPlace(const WholeOrInPlaceSizes& sizes);

// The blocks of a file of blocks blocks in the order the choice compresses
// them: kSampleBlocks spread evenly over the file, then the others from the
// start.
[[nodiscard]] std::vector<uint64_t> TrialOrder(uint64_t blocks);

// The choice of several files at once, in rounds: each round asks for the
// blocks ChooseWholeOrInPlace wants next of every file it has not decided,
// which the caller compresses (every file's blocks on the threads together)
// and hands back with Tried. The blocks tried are kept, up to keptBudget
// compressed bytes in all, for a file that then goes whole, which need not
// compress them again; a file past the budget is compressed again, to the
// same bytes. Files are numbered in the order added.
class ChoiceRounds {
 public:
  struct File {
    const fs::path* path;  // read by the encoder's workers; outlives the rounds
    uint64_t size;
    uint64_t inPlaceBytes;    // its in-place records' bytes, headers included
    uint64_t wholeHeadBytes;  // its whole-file record's header and image head
  };

  ChoiceRounds(uint32_t blockSize, uint64_t keptBudget) : blockSize_(blockSize), keptBudget_(keptBudget) {}

  void Add(const File& file);
  // Every file added is decided.
  bool done() const { return open_.empty(); }
  // The blocks of the next round, owners[i] the file of job i; empty when
  // the files left were decided by what is known (EndRound then closes them).
  std::vector<BlockJob> NextRound(std::vector<size_t>& owners);
  // A block of file's round, compressed (taken when kept).
  void Tried(size_t file, uint64_t offset, std::vector<uint8_t>& block);
  // Closes the files the round decided; those in place need no blocks kept.
  void EndRound();

  const WholeOrInPlaceSizes& sizes(size_t file) const { return files_[file].sizes; }
  Choice choice(size_t file) const { return ChooseWholeOrInPlace(files_[file].sizes).choice; }
  // The kept blocks, by block number; TakeKept hands one over.
  bool Kept(size_t file, uint64_t block) const { return files_[file].kept.contains(block); }
  std::vector<uint8_t> TakeKept(size_t file, uint64_t block);
  void DropKept(size_t file);

 private:
  struct Open {
    File file;
    WholeOrInPlaceSizes sizes;
    std::vector<uint64_t> order;                    // TrialOrder of its blocks
    std::map<uint64_t, std::vector<uint8_t>> kept;  // compressed blocks of its rounds
  };
  uint32_t blockSize_;
  uint64_t keptBudget_;
  uint64_t keptBytes_ = 0;  // in every Open::kept
  std::vector<Open> files_;
  std::vector<size_t> open_;  // the files not yet decided
};

}  // namespace qpatch::authoring
