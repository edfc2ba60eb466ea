#include "patch/apply_records.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/record.h"
#include "patch/decode_ahead.h"
#include "stream/alloc_hooks.h"
#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace qpatch {
namespace {

constexpr uint32_t kPiece = 4096;

bool Cancelled(const ApplyContext& context) {
  return context.cancelRequested != nullptr && context.cancelRequested->load();
}

// game root + name as one terminated string, in memory from AllocHooks.
// Empty (null) when memory runs out.
class TargetPath {
 public:
  TargetPath(std::u16string_view root, const char16_t* name)
      : rootLength_(root.size()), nameLength_(std::char_traits<char16_t>::length(name)) {
    const size_t bytes = (rootLength_ + nameLength_ + 1) * sizeof(char16_t);
    if (bytes > UINT32_MAX) return;
    bytes_ = static_cast<uint32_t>(bytes);
    units_ = static_cast<char16_t*>(HookAllocate(bytes_));
    if (units_ == nullptr) return;
    std::memcpy(units_, root.data(), rootLength_ * sizeof(char16_t));
    std::memcpy(units_ + rootLength_, name, (nameLength_ + 1) * sizeof(char16_t));
  }
  ~TargetPath() {
    if (units_ != nullptr) HookFree(bytes_, units_);
  }
  TargetPath(const TargetPath&) = delete;
  TargetPath& operator=(const TargetPath&) = delete;

  char16_t* get() const { return units_; }
  size_t rootLength() const { return rootLength_; }
  size_t nameLength() const { return nameLength_; }

 private:
  size_t rootLength_;
  size_t nameLength_;
  uint32_t bytes_ = 0;
  char16_t* units_ = nullptr;
};

// Closes the target on every exit of a writer.
class TargetFile {
 public:
  TargetFile(const ApplyContext& context, FileHandle handle) : context_(context), handle_(handle) {}
  ~TargetFile() {
    if (handle_ != kInvalidFile) context_.files->Close(handle_, context_.filesContext);
  }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool valid() const { return handle_ != kInvalidFile; }
  FileHandle get() const { return handle_; }

 private:
  const ApplyContext& context_;
  FileHandle handle_;
};

// The target an in-place record leaves open for the next record, which
// reuses it when it is an in-place record of exactly the same name: the
// same units under the same root, so the same path the open would be given.
// Patches write long runs of records into one archive, and under Wine each
// open and close is a round trip to the wineserver. Anything else closes it
// first: another record, a failure, cancel, the end of the blob. The writes
// are the same either way, and as the handle shares nothing, nobody else
// could have opened the file between two records of it.
class HeldTarget {
 public:
  explicit HeldTarget(const ApplyContext& context) : context_(context) {}
  ~HeldTarget() { Close(); }
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;

  // The open handle of path, opened unless it is the one held; whatever else
  // was held is closed first. kInvalidFile when the open fails.
  FileHandle Open(const TargetPath& path) {
    const char16_t* name = path.get() + path.rootLength();
    if (handle_ != kInvalidFile && path.nameLength() == nameLength_ &&
        std::char_traits<char16_t>::compare(name, name_, nameLength_) == 0) {
      return handle_;
    }
    Close();
    handle_ = context_.files->OpenExisting(path.get(), context_.filesContext);
    // Longer names come only from a direct caller, which closes at once.
    if (handle_ != kInvalidFile && path.nameLength() < kNameUnits) {
      nameLength_ = path.nameLength();
      std::memcpy(name_, name, nameLength_ * sizeof(char16_t));
    }
    return handle_;
  }

  void Close() {
    if (handle_ != kInvalidFile) context_.files->Close(handle_, context_.filesContext);
    handle_ = kInvalidFile;
    nameLength_ = kNone;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;  // matches no name

  const ApplyContext& context_;
  FileHandle handle_ = kInvalidFile;
  size_t nameLength_ = kNone;
  char16_t name_[kNameUnits] = {};
};

// CreateTargetFile on a path already joined.
FileHandle CreateAtPath(const ApplyContext& context, const TargetPath& path);

bool WriteAll(const ApplyContext& context, FileHandle file, const void* buffer, uint32_t count) {
  uint32_t written = 0;
  const bool ok = context.files->Write(file, buffer, count, &written, context.filesContext);
  return ok && written == count;
}

// The next piece of the image at decoded: from the decoders when they run
// ahead, else (and once they have fallen out of step) from the block stream.
// Its length, 0 when the image ends early or a block does not decode.
uint32_t NextPiece(Stream* image, DecodeAhead* ahead, const uint8_t* data, uint64_t decoded,
                   uint64_t total, uint8_t* buffer, const uint8_t** piece) {
  *piece = buffer;
  if (ahead != nullptr && ahead->enabled()) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, total - decoded));
    switch (ahead->Piece(data, decoded, n, buffer, piece)) {
      case DecodeAhead::kPieceReady: return n;
      case DecodeAhead::kPieceFailed: return 0;
      default: break;
    }
    *piece = buffer;
    if (StreamSeek(image, static_cast<int64_t>(decoded), ORIGIN_BEGIN) != static_cast<int64_t>(decoded)) {
      return 0;
    }
  }
  return StreamRead(image, buffer, kPiece);
}

int WriteWholeFile(const ApplyContext& context, DecodeAhead* ahead, const uint8_t* data,
                   const char16_t* name, uint32_t storedSize);
int WriteInPlace(const ApplyContext& context, HeldTarget* target, const uint8_t* data, uint32_t size,
                 const char16_t* name, uint64_t offset);

}  // namespace

int ApplyRecords(const ApplyContext& context, const void* blob, uint32_t size) {
  RecordCursor cursor(static_cast<const uint8_t*>(blob), size);
  PatchRecord record;
  DecodeAhead ahead(context.decodeThreads, static_cast<const uint8_t*>(blob), size);
  HeldTarget target(context);  // closed on every return
  ahead.Begin();
  while (!cursor.AtEnd()) {
    if (Cancelled(context)) return APPLY_CANCELLED;
    if (context.position != nullptr) *context.position = {cursor.index(), cursor.offset()};

    const int fault = cursor.Next(&record);
    context.progress->bytesDone += cursor.headerBytes();
    if (fault != FAULT_NONE) return APPLY_CORRUPT;

    // Exact: the cursor has checked dataSize against the bytes left.
    const auto dataSize = static_cast<uint32_t>(record.dataSize);
    if (record.kind != RECORD_IN_PLACE) target.Close();
    const int result = record.kind == RECORD_IN_PLACE
                           ? WriteInPlace(context, &target, record.data, dataSize, record.name, record.offset)
                           : WriteWholeFile(context, &ahead, record.data, record.name, dataSize);
    if (result != APPLY_OK) return result;
  }
  target.Close();
  if (context.position != nullptr) *context.position = {cursor.index(), cursor.offset()};
  return APPLY_OK;
}

int WriteWholeFileRecord(const ApplyContext& context, const uint8_t* data, const char16_t* name,
                         uint32_t storedSize) {
  return WriteWholeFile(context, nullptr, data, name, storedSize);
}

namespace {

int WriteWholeFile(const ApplyContext& context, DecodeAhead* ahead, const uint8_t* data,
                   const char16_t* name, uint32_t storedSize) {
  const uint64_t startDone = context.progress->bytesDone;
  UniqueStream memory(OpenMemoryStream(data, storedSize));
  if (memory == nullptr) return APPLY_CORRUPT;
  Stream* opened = OpenBlockStream(memory.get());
  if (opened == nullptr) return APPLY_CORRUPT;
  (void)memory.release();  // owned by the block stream from here on
  const UniqueStream image(opened);

  uint64_t total = 0;
  StreamStat(image.get(), &total, nullptr);

  // Out of memory is APPLY_CORRUPT here as for the streams above, not a
  // target that cannot be created: the folder is not to blame.
  const TargetPath path(context.gameRoot, name);
  if (path.get() == nullptr) return APPLY_CORRUPT;
  const TargetFile file(context, CreateAtPath(context, path));
  if (!file.valid()) return APPLY_OPEN_FAILED;

  uint8_t buffer[kPiece];
  uint64_t decoded = 0;
  while (decoded < total) {
    const uint8_t* piece = buffer;
    const uint32_t n = NextPiece(image.get(), ahead, data, decoded, total, buffer, &piece);
    if (n == 0) return APPLY_CORRUPT;
    decoded += n;
    if (!WriteAll(context, file.get(), piece, n)) return APPLY_WRITE_FAILED;
    if (Cancelled(context)) return APPLY_CANCELLED;
    context.progress->bytesDone = startDone + ScaledProgress(storedSize, decoded, total);
    StepProgress(context);
  }
  if (ahead != nullptr && ahead->enabled()) ahead->ImageDone();
  return APPLY_OK;
}

}  // namespace

int WriteInPlaceRecord(const ApplyContext& context, const uint8_t* data, uint32_t size,
                       const char16_t* name, uint64_t offset) {
  HeldTarget target(context);
  return WriteInPlace(context, &target, data, size, name, offset);
}

namespace {

int WriteInPlace(const ApplyContext& context, HeldTarget* target, const uint8_t* data, uint32_t size,
                 const char16_t* name, uint64_t offset) {
  // Joined even when the target is held, so memory runs out at the same
  // record as when every record opened its own.
  const TargetPath path(context.gameRoot, name);
  if (path.get() == nullptr) return APPLY_CORRUPT;
  const FileHandle file = target->Open(path);
  if (file == kInvalidFile) return APPLY_OPEN_FAILED;
  if (!context.files->SeekTo(file, offset, context.filesContext)) return APPLY_CORRUPT;

  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min(size - done, kPiece);
    if (!WriteAll(context, file, data + done, n)) return APPLY_WRITE_FAILED;
    if (Cancelled(context)) return APPLY_CANCELLED;
    done += n;
    context.progress->bytesDone += n;
    StepProgress(context);
  }
  return APPLY_OK;
}

}  // namespace

FileHandle CreateTargetFile(const ApplyContext& context, const char16_t* name) {
  const TargetPath path(context.gameRoot, name);
  if (path.get() == nullptr) return kInvalidFile;
  return CreateAtPath(context, path);
}

namespace {

FileHandle CreateAtPath(const ApplyContext& context, const TargetPath& path) {
  const FileOps& files = *context.files;
  const FileHandle first = files.CreateAlways(path.get(), context.filesContext);
  if (first != kInvalidFile) return first;

  // Each folder is created by cutting the path short at its "/" for the
  // call and putting the "/" back afterwards.
  char16_t* const nameStart = path.get() + path.rootLength();
  for (size_t i = 0; i < path.nameLength(); ++i) {
    if (nameStart[i] != u'/') continue;
    nameStart[i] = 0;
    const bool made = files.MakeDirectory(path.get(), context.filesContext);
    nameStart[i] = u'/';
    if (!made) return kInvalidFile;
  }
  return files.CreateAlways(path.get(), context.filesContext);
}

}  // namespace

uint64_t ScaledProgress(uint32_t storedSize, uint64_t decoded, uint64_t total) {
  if (decoded >= total) return storedSize;
  // storedSize x decoded can pass 2^64 for a large image of a larger file.
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<uint64_t>(static_cast<Wide>(storedSize) * decoded / total);
}

void StepProgress(const ApplyContext& context) {
  ApplyProgress& progress = *context.progress;
  const uint64_t divisor = progress.bytesPerStep > 0 ? static_cast<uint64_t>(progress.bytesPerStep) : 1;
  const uint64_t steps = std::min<uint64_t>(progress.bytesDone / divisor, kMaxProgressSteps);
  if (static_cast<int64_t>(steps) <= progress.stepsShown) return;
  progress.stepsShown = static_cast<int32_t>(steps);
  if (context.step != nullptr) context.step(context.stepContext);
}

}  // namespace qpatch
