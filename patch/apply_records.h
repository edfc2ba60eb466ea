// The record applier: turns one payload blob into files under the game root,
// record by record in stored order, counting progress in payload bytes and
// polling a cancel flag before each record and after each write.
// Threading: runs on the calling thread (the installer's worker), which makes
// every file operation and progress step; with decodeThreads above 1 the
// blocks of whole-file images are decoded ahead on threads of its own, which
// are joined before ApplyRecords returns. The only value it reads that
// another thread may write is *cancelRequested. It keeps no state between
// calls: the caller owns the blob, the context and the progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "patch/target_files.h"

namespace qpatch {

// Result of every apply step; the first failure ends the blob.
inline constexpr int APPLY_OK = 0;            // every record applied; also an empty blob
inline constexpr int APPLY_NOT_FOUND = 1;     // never from here: a payload the caller cannot find
inline constexpr int APPLY_CORRUPT = 2;       // a record that does not fit or names an unsafe path,
                                              // an image that will not open or decodes short, no
                                              // memory, or an in-place offset that cannot be reached
inline constexpr int APPLY_OPEN_FAILED = 3;   // the target cannot be created or opened
inline constexpr int APPLY_WRITE_FAILED = 4;  // a write failed or wrote fewer bytes than asked
inline constexpr int APPLY_CANCELLED = 5;     // the cancel flag was found set

// The step count never passes this, so a bar with the range 0..100 (which
// wraps to 0 when stepped past its end) is never overrun.
inline constexpr int32_t kMaxProgressSteps = 100;

// ApplyProgress::bytesPerStep for an install of total payload bytes: one
// step per kMaxProgressSteps-th of them, at most INT32_MAX. Below
// kMaxProgressSteps bytes this is 0, and the applier steps by the byte.
constexpr int32_t BytesPerStep(uint64_t total) {
  return total / kMaxProgressSteps > uint64_t{INT32_MAX} ? INT32_MAX
                                                         : static_cast<int32_t>(total / kMaxProgressSteps);
}

// Progress of a whole install, across blobs. The caller sets bytesPerStep
// before the first blob; the applier alone moves the two counters forward.
struct ApplyProgress {
  uint64_t bytesDone;    // payload bytes worked through, headers included
  int32_t bytesPerStep;  // payload bytes per step; 0 or less steps every byte
  int32_t stepsShown;    // steps signalled so far, at most kMaxProgressSteps
};

// Where the applier is in the blob: set before each record is read, so after
// a failure it names the record that failed, and after APPLY_OK index is the
// number of records applied.
struct RecordPosition {
  uint32_t index;       // records before this one in the blob
  uint32_t blobOffset;  // byte of the blob at which this record starts
};

// Everything the applier works with. Not owned: every pointer and the root's
// characters must stay valid for the call.
struct ApplyContext {
  std::u16string_view gameRoot;  // ends in a separator; names are appended as they are
  const FileOps* files;          // file operations, e.g. &kNativeFileOps
  void* filesContext;            // handed to every file operation
  void (*step)(void* context);   // one call per growth of stepsShown; may be null
  void* stepContext;
  const std::atomic<bool>* cancelRequested;  // null: never cancelled
  ApplyProgress* progress;       // required
  RecordPosition* position;      // null when not wanted
  // Threads that decode the blocks of whole-file records ahead of the
  // writer (see DecodeAhead); 0 or 1: none, every block is decoded on the
  // calling thread through the block stream, as it is read.
  uint32_t decodeThreads = 0;
};

// Applies every record of blob[0, size) in order. APPLY_OK when all were
// applied (or size is 0); otherwise the first failing record's code, with
// the records before it applied and nothing after it touched. A record that
// does not fit in the bytes left, whose nameLength exceeds 511, or whose
// name IsSafeRecordName refuses yields APPLY_CORRUPT before any file of it
// is touched. The blob is read in place and never copied. The target of an
// in-place record stays open while the records right after it are in-place
// records of the same name (one open and one close for the run); every
// handle is closed before the call returns.
[[nodiscard]] int ApplyRecords(const ApplyContext& context, const void* blob, uint32_t size);

// Recreates game root + name from the block image data[0, storedSize),
// through one 4096-byte buffer. APPLY_OK; APPLY_CORRUPT when the image does
// not open or memory for the path runs out (target untouched), or a block
// decodes short or its memory runs out (target partly written);
// APPLY_OPEN_FAILED; APPLY_WRITE_FAILED; APPLY_CANCELLED after the write
// during which the flag was set. bytesDone ends at its value on entry +
// storedSize, advancing with the decoded bytes. name is terminated and
// trusted: ApplyRecords has checked it. Decodes on the calling thread.
[[nodiscard]] int WriteWholeFileRecord(const ApplyContext& context, const uint8_t* data,
                                       const char16_t* name, uint32_t storedSize);

// Writes data[0, size) at offset into the existing file game root + name,
// in pieces of 4096 bytes straight from data. APPLY_OK; APPLY_OPEN_FAILED
// when the file cannot be opened (nothing is created); APPLY_CORRUPT when
// the position cannot be reached or memory for the path runs out;
// APPLY_WRITE_FAILED; APPLY_CANCELLED. Each
// piece written adds its length to bytesDone. name as above.
[[nodiscard]] int WriteInPlaceRecord(const ApplyContext& context, const uint8_t* data,
                                     uint32_t size, const char16_t* name, uint64_t offset);

// Creates or truncates game root + name. When the first attempt fails, for
// whatever reason, creates game root + the name up to each "/" in turn ("\"
// is never split on) and tries once more. The open handle, or kInvalidFile
// when a folder cannot be created, the second attempt fails too, or memory
// for the path runs out.
[[nodiscard]] FileHandle CreateTargetFile(const ApplyContext& context, const char16_t* name);

// The stored bytes of a whole-file record that decoded bytes of total stand
// for: storedSize once decoded reaches total, else storedSize x decoded /
// total rounded down, computed without overflow.
uint64_t ScaledProgress(uint32_t storedSize, uint64_t decoded, uint64_t total);

// Signals one step when bytesDone / bytesPerStep (capped at
// kMaxProgressSteps) exceeds stepsShown, which then takes the new count.
void StepProgress(const ApplyContext& context);

}  // namespace qpatch
