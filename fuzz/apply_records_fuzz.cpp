// Fuzz target: an arbitrary payload blob applied under a temporary game root
// through the platform's file seam.
//
// Oracle:
// - No crash, and the result is one of APPLY_OK, APPLY_CORRUPT,
//   APPLY_OPEN_FAILED or APPLY_WRITE_FAILED (nothing cancels here).
// - Every path handed to the file seam starts with the game root and has no
//   ".." component after it; every handle opened is closed exactly once by
//   the time ApplyRecords returns.
// - The game root is root/inner/: afterwards root holds only inner/ and a
//   sentinel file whose bytes are unchanged.
// - Progress never counts more bytes than the blob has, nor more than
//   kMaxProgressSteps steps; the record position lies within the blob.
// - The blob walked again with RecordCursor agrees with the applier: the
//   position names a record start the cursor reached; progress counts at
//   least every header up to there and no byte past the record it stopped
//   on; a record the cursor refuses ends the blob as APPLY_CORRUPT; APPLY_OK
//   means the cursor reached the end. (An empty file's image counts only its
//   header, as its copy loop never runs.)
// - No allocation while a record is applied is larger than what that record
//   can justify: the joined path, the stream records, the record's data and
//   the block size its image header claims, and the decoder's tables; every
//   block is freed with its size.
//
// Accepted: the blob applies with APPLY_OK.
//
// Each input starts from the same game: inner/ with two files for in-place
// records to patch; whatever the blob made is removed afterwards.
#include <cstdint>
#include <vector>

#include "format/record.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/game_sandbox.h"
#include "fuzz/outcome.h"
#include "fuzz/record_bounds.h"
#include "patch/apply_records.h"
#include "patch/target_files.h"

namespace qpatch::fuzz {
namespace {

constexpr uint64_t kHeapLimit = 32u << 20;

// The records up to the applier's position, walked again: checks that the
// applier stopped and counted where the cursor says it must.
void CheckAgainstCursor(const uint8_t* data, uint32_t size, int result, const RecordPosition& position,
                        uint64_t bytesDone) {
  RecordCursor cursor(data, size);
  PatchRecord record;
  uint64_t headers = 0;
  while (cursor.index() < position.index) {
    Check(!cursor.AtEnd() && cursor.Next(&record) == FAULT_NONE,
          "the applier went past a record the cursor refuses");
    headers += cursor.headerBytes();
  }
  Check(cursor.offset() == position.blobOffset, "a record position that is no record start");
  if (result == APPLY_OK) {
    Check(cursor.AtEnd(), "APPLY_OK before the end of the blob");
    Check(bytesDone >= headers, "APPLY_OK without every header counted");
    return;
  }
  Check(!cursor.AtEnd(), "a failure with no record left");
  const int fault = cursor.Next(&record);
  Check(fault == FAULT_NONE || result == APPLY_CORRUPT, "a refused record that is not APPLY_CORRUPT");
  const uint64_t end = fault == FAULT_NONE ? cursor.offset() : position.blobOffset + cursor.headerBytes();
  Check(bytesDone >= headers + cursor.headerBytes() && bytesDone <= end,
        "progress below the headers read or past the record that failed");
}

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  if (size > UINT32_MAX) return 0;
  static Sandbox sandbox;
  sandbox.Reset();

  Guard guard{sandbox.gameRoot(), {}, {}};
  ApplyProgress progress{.bytesDone = 0, .bytesPerStep = 1000, .stepsShown = 0};
  RecordPosition position{};
  const ApplyContext context{
      .gameRoot = guard.root,
      .files = &kGuardOps,
      .filesContext = &guard,
      .step = nullptr,
      .stepContext = nullptr,
      .cancelRequested = nullptr,
      .progress = &progress,
      .position = &position,
  };
  int result;
  {
    // The record being applied is the one position names.
    const std::vector<uint64_t> bounds =
        RecordAllocationBounds(data, static_cast<uint32_t>(size), guard.root.size());
    FuzzAllocHooks hooks(
        [&] { return position.index < bounds.size() ? bounds[position.index] : 0; }, kHeapLimit);
    result = ApplyRecords(context, data, static_cast<uint32_t>(size));
  }
  Check(result == APPLY_OK || result == APPLY_CORRUPT || result == APPLY_OPEN_FAILED ||
            result == APPLY_WRITE_FAILED,
        "a result code that nothing here can cause");
  Check(guard.open.empty(), "a handle left open");
  Check(progress.bytesDone <= size, "progress counted more bytes than the blob has");
  Check(progress.stepsShown >= 0 && progress.stepsShown <= kMaxProgressSteps,
        "progress stepped past its range");
  Check(position.blobOffset <= size && position.index <= size, "a record position outside the blob");
  CheckAgainstCursor(data, static_cast<uint32_t>(size), result, position, progress.bytesDone);
  sandbox.CheckOutside();
  return ReportOutcome(result == APPLY_OK);
}
