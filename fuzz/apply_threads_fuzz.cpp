// Fuzz target: an arbitrary payload blob applied twice to the same game,
// once with the writer decoding alone and once with four decoder threads
// decoding whole files ahead of it, as the installer and qpatch apply do.
//
// Oracle:
// - No crash, no data race (under ThreadSanitizer), and the two runs agree:
//   the same result code, record position and progress, the same file
//   operations in the same order with the same outcomes, and the same game
//   afterwards, every folder and every byte.
// - Allocations: each run frees every block with its size; no request of
//   the writer alone is larger than the record being applied can justify,
//   and none of the threaded run larger than the largest record's bound
//   and the decoders' own tables; the threaded run's most live bytes stay
//   within the single run's and what its decoders may hold ahead.
// - Nothing is made beside the game root.
//
// Accepted: the blob applies with APPLY_OK (both runs, as they agree).
//
// Each run starts from the same game: inner/ with two files for in-place
// records to patch.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_alloc.h"
#include "fuzz/game_sandbox.h"
#include "fuzz/outcome.h"
#include "fuzz/record_bounds.h"
#include "patch/apply_records.h"
#include "patch/decode_ahead.h"

namespace qpatch::fuzz {
namespace {

constexpr uint64_t kHeapLimit = 32u << 20;
constexpr uint32_t kDecoders = 4;
// The pool's own records beside its buffers: the pool, its slots, spare
// buffers and threads, for at most 256 slots.
constexpr uint64_t kPoolRecords = 64u << 10;

struct Run {
  int result = -1;
  RecordPosition position{};
  ApplyProgress progress{};
  std::vector<std::string> operations;
  std::map<std::string, std::string> game;
  uint64_t peakBytes = 0;
  uint64_t largestBound = 0;  // of the records' allocation bounds
};

Run Apply(Sandbox& sandbox, const uint8_t* data, uint32_t size, uint32_t threads) {
  sandbox.Reset();
  Guard guard{sandbox.gameRoot(), {}, {}};
  Run run;
  run.progress = {.bytesDone = 0, .bytesPerStep = 1000, .stepsShown = 0};
  const ApplyContext context{
      .gameRoot = guard.root,
      .files = &kGuardOps,
      .filesContext = &guard,
      .step = nullptr,
      .stepContext = nullptr,
      .cancelRequested = nullptr,
      .progress = &run.progress,
      .position = &run.position,
      .decodeThreads = threads,
  };
  {
    const std::vector<uint64_t> bounds = RecordAllocationBounds(data, size, guard.root.size());
    const uint64_t largest = bounds.empty() ? 0 : *std::max_element(bounds.begin(), bounds.end());
    // Alone, the record being applied is the one position names; decoders
    // work on records ahead of it.
    const RecordPosition& at = run.position;
    FuzzAllocHooks hooks(
        [&] {
          if (threads > 1) return largest + kPoolRecords;
          return at.index < bounds.size() ? bounds[at.index] : uint64_t{0};
        },
        kHeapLimit);
    run.result = ApplyRecords(context, data, size);
    run.peakBytes = hooks.peakBytes();
    run.largestBound = largest;
  }
  Check(guard.open.empty(), "a handle left open");
  sandbox.CheckOutside();
  run.operations = std::move(guard.log);
  run.game = sandbox.Contents();
  return run;
}

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  if (size > UINT32_MAX) return 0;
  static Sandbox sandbox;
  const auto bytes = static_cast<uint32_t>(size);
  const Run alone = Apply(sandbox, data, bytes, 1);
  const Run ahead = Apply(sandbox, data, bytes, kDecoders);
  Check(ahead.result == alone.result, "the decoder threads changed the result code");
  Check(
      ahead.position.index == alone.position.index && ahead.position.blobOffset == alone.position.blobOffset,
      "the decoder threads changed the record the applier stopped at");
  Check(ahead.progress.bytesDone == alone.progress.bytesDone &&
            ahead.progress.stepsShown == alone.progress.stepsShown,
        "the decoder threads changed the progress");
  Check(ahead.operations == alone.operations, "the decoder threads changed the file operations");
  Check(ahead.game == alone.game, "the decoder threads changed the files");
  // What the decoders may hold ahead: the slots' spare memory, or the
  // blocks (and decoder states) every thread and the writer always get,
  // whichever is more; none of them above the heap limit.
  const uint64_t perBlock = std::min(alone.largestBound, kHeapLimit);
  const uint64_t aheadBound = alone.peakBytes + kPoolRecords +
                              std::max<uint64_t>(kDecodeAheadMemoryCap, uint64_t{kDecoders + 2} * perBlock);
  Check(ahead.peakBytes <= aheadBound, "the decoder threads held more memory than they may");
  return ReportOutcome(alone.result == APPLY_OK);
}
