/*
 * Packs records into numbered payload files, holding each file to a size limit and all of them to
 * a total, and keeps a running digest of the current file. The lower layer takes either a record
 * whose size is known up front or an open one, whose header is filled in after its blocks. The
 * upper layer feeds it whole-file records one at a time from a queue, merging newly compressed
 * blocks with kept ones in block order. Both kinds of record share one output position, so a
 * record must end before the next begins.
 */
#include "authoring/builder/payload_writer.h"

#include <algorithm>
#include <system_error>

#include "format/image_header.h"
#include "format/patch_folder.h"
#include "format/record.h"

namespace qpatch::authoring {
namespace {

// The bytes read back at a time, to hash or to move a record.
constexpr size_t kPieceBytes = 1 << 20;

}  // namespace

PayloadWriter::PayloadWriter(const fs::path& dir, uint64_t maxSize, uint64_t maxTotal)
    : dir_(dir), maxSize_(maxSize), maxTotal_(maxTotal), piece_(kPieceBytes) {}

// A record that would take the current payload past maxSize_ starts a new one. With a limit of 100
// and 70 bytes written, a record of 30 stays and one of 31 moves on.
BuildResult PayloadWriter::Begin(uint64_t bytes, const std::string& name) {
  if (bytes > maxSize_) return TooLarge(bytes, name);
  if (file_ && size_ + bytes <= maxSize_) return {};
  return StartNext();
}

// The final size is unknown here, so the record starts in the current payload even if it may
// outgrow it; EndOpen settles that. The zeros hold the header's place, so headerBytes must equal
// the length of the header given to EndOpen.
BuildResult PayloadWriter::BeginOpen(uint64_t headerBytes) {
  if (!file_) {
    if (BuildResult r = StartNext(); r.code != EXIT_BUILD_OK) return r;
  }
  open_ = true;
  start_ = size_;
  const std::vector<uint8_t> zeros(headerBytes, 0);
  return Write(zeros) ? BuildResult{} : WriteFailure();
}

BuildResult PayloadWriter::EndOpen(std::span<const uint8_t> header, const std::string& name) {
  open_ = false;
  const uint64_t bytes = size_ - start_;
  // Past this check, ending beyond maxSize_ means start_ is above 0, so a move never leaves an
  // empty payload. With a limit of 100, a record of 50 begun at 70 ends at 120 and moves, leaving
  // files of 70 and 50.
  if (bytes > maxSize_) return TooLarge(bytes, name);
  if (!file_->WriteAt(start_, header)) return WriteFailure();
  if (size_ > maxSize_) return MoveRecordToNext();
  return HashFromFile(start_, size_);
}

bool PayloadWriter::Write(std::span<const uint8_t> data) {
  // Stopped at once: the rest of the build would make a patch no
  // installer can carry.
  if (closed_ + size_ + data.size() > maxTotal_) {
    overTotal_ = true;
    return false;
  }
  // An open record is hashed only after EndOpen has its header in place, since until then the
  // header is zeros and the record may still move.
  if (!open_) hash_.Update(data);
  size_ += data.size();
  return file_->Write(data);
}

BuildResult PayloadWriter::Finish(std::vector<OutputSummary>& outputs) {
  if (file_) {
    if (BuildResult r = CloseCurrent(); r.code != EXIT_BUILD_OK) return r;
  }
  outputs.insert(outputs.end(), outputs_.begin(), outputs_.end());
  return {};
}

BuildResult PayloadWriter::WriteFailure() const {
  // The flag tells a refusal by the total limit, blamed on the input, from a failed disk write.
  if (overTotal_) {
    return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kPatchGrownPast, Side::kNone, {}, std::to_string(maxTotal_),
                                          std::to_string(maxTotal_ >> 20))};
  }
  return {EXIT_BUILD_BAD_OUTPUT,
          Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(CurrentPath()), {}, {}, file_->ErrorText())};
}

BuildResult PayloadWriter::TooLarge(uint64_t bytes, const std::string& name) const {
  return {EXIT_BUILD_BAD_INPUT,
          Problem(ProblemCode::kRecordTooLarge, Side::kNone, name, std::to_string(bytes), std::to_string(maxSize_))};
}

BuildResult PayloadWriter::StartNext() {
  if (file_) {
    if (BuildResult r = CloseCurrent(); r.code != EXIT_BUILD_OK) return r;
  }
  // Every payload started adds one entry to outputs_, so the ids run without gaps.
  const uint32_t id = kFirstPayloadId + static_cast<uint32_t>(outputs_.size());
  if (id > kLastPayloadId) {
    return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kOutOfPayloadIds)};
  }
  const std::string fileName = PayloadFileName(id);
  auto file = std::make_unique<OutputFile>();
  if (!file->Create(dir_ / fileName)) {
    return {EXIT_BUILD_BAD_OUTPUT,
            Problem(ProblemCode::kCannotCreate, Side::kNone, PathToUtf8(dir_ / fileName), {}, {}, file->ErrorText())};
  }
  // Read back through a handle of its own, each read after a seek, so
  // that it never serves bytes from before the last flush.
  auto reader = std::make_unique<InputFile>();
  if (!reader->Open(dir_ / fileName)) {
    return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotReadBack, Side::kNone, PathToUtf8(dir_ / fileName))};
  }
  outputs_.push_back({fileName, 0, ""});
  file_ = std::move(file);
  reader_ = std::move(reader);
  size_ = 0;
  hash_ = Sha256();
  return {};
}

BuildResult PayloadWriter::CloseCurrent() {
  outputs_.back().size = size_;
  outputs_.back().sha256 = hash_.FinishHex();
  closed_ += size_;
  // file_ is released only after a successful close, because WriteFailure reads its error text.
  if (!file_->Close()) return WriteFailure();
  file_.reset();
  reader_.reset();
  return {};
}

// The open record [start_, size_), header filled in, goes to a new payload
// file of its own (hashed as it is copied); the current one is cut back
// to where the record began.
BuildResult PayloadWriter::MoveRecordToNext() {
  if (!file_->Flush()) return WriteFailure();
  const fs::path from = CurrentPath();
  const uint64_t start = start_, end = size_;
  // Taken before StartNext, which drops reader_ along with the old payload.
  std::unique_ptr<InputFile> in = std::move(reader_);
  // With size_ set back, StartNext closes the old payload without the moved record, so the copy is
  // not counted twice toward maxTotal_. hash_ needs no such step, as it never took in the open
  // record.
  size_ = start;
  if (BuildResult r = StartNext(); r.code != EXIT_BUILD_OK) return r;
  for (uint64_t at = start; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), end - at));
    if (in->ReadAt(at, {piece_.data(), n}) != n) {
      return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotReadBack, Side::kNone, PathToUtf8(from))};
    }
    if (!Write({piece_.data(), n})) return WriteFailure();
    at += n;
  }
  in.reset();
  std::error_code error;
  // The cut brings the file down to the size and digest already recorded for it.
  fs::resize_file(from, start, error);
  if (error) {
    return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kCannotCut, Side::kNone, PathToUtf8(from), {}, {}, error.message())};
  }
  return {};
}

// hash_ already covers the bytes before from, so adding this range in order gives the digest of
// the whole file so far.
BuildResult PayloadWriter::HashFromFile(uint64_t from, uint64_t to) {
  if (!file_->Flush()) return WriteFailure();
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), to - at));
    if (reader_->ReadAt(at, {piece_.data(), n}) != n) {
      return {EXIT_BUILD_BAD_OUTPUT, Problem(ProblemCode::kNotReadBack, Side::kNone, PathToUtf8(CurrentPath()))};
    }
    hash_.Update({piece_.data(), n});
    at += n;
  }
  return {};
}

// Nothing is written until Flush. The blocks returned must reach Block in this order, record after
// record, as Block is given no index.
std::vector<uint64_t> WholeRecords::Add(size_t file, File record,
                                        const std::function<bool(uint64_t block)>& kept) {
  const uint64_t blocks = ImageBlockCount(record.size, blockSize_);
  Queued& q = queue_.emplace_back(Queued{file, std::move(record), std::vector<char>(blocks, 0)});
  std::vector<uint64_t> wanted;
  for (uint64_t b = 0; b < blocks; ++b) {
    q.kept[b] = kept(b) ? 1 : 0;
    if (!q.kept[b]) wanted.push_back(b);
  }
  return wanted;
}

BuildResult WholeRecords::Block(std::span<const uint8_t> block) {
  if (BuildResult r = Write(queue_[at_], block); r.code != EXIT_BUILD_OK) return r;
  return Flush();
}

// table_.size() is the number of the next block due. If blocks 0 and 2 of three are kept, this
// writes 0 and returns; Block then writes 1, and the Flush it calls writes 2 and ends the record.
BuildResult WholeRecords::Flush() {
  while (at_ < queue_.size()) {
    const Queued& q = queue_[at_];
    // An empty file has no blocks, so this holds at once and its record ends without having been
    // opened.
    if (table_.size() == q.kept.size()) {
      if (BuildResult r = EndRecord(q); r.code != EXIT_BUILD_OK) return r;
      continue;
    }
    if (!q.kept[table_.size()]) return {};
    const std::vector<uint8_t> block = events_.takeKept(q.file, table_.size());
    if (BuildResult r = Write(q, block); r.code != EXIT_BUILD_OK) return r;
  }
  return {};
}

// The record is opened with its first block: its header's length is known,
// its content only at the end.
BuildResult WholeRecords::Write(const Queued& q, std::span<const uint8_t> block) {
  if (table_.empty()) {
    const uint64_t head =
        RecordHeaderBytes(RECORD_WHOLE_FILE, q.record.name16.size()) + ImageHeadBytes(q.kept.size());
    if (BuildResult r = payloads_.BeginOpen(head); r.code != EXIT_BUILD_OK) return r;
  }
  if (!payloads_.Write(block)) return payloads_.WriteFailure();
  table_.push_back(static_cast<uint32_t>(block.size()));
  blockBytes_ += block.size();
  events_.written(q.file, table_.size() - 1);
  return {};
}

// For an opened record, head must be exactly as long as the zeros Write reserved, or it would run
// into the first block or leave a gap.
BuildResult WholeRecords::EndRecord(const Queued& q) {
  const uint64_t dataSize = ImageHeadBytes(table_.size()) + blockBytes_;
  std::vector<uint8_t> head;
  AppendRecordHeader(head, RECORD_WHOLE_FILE, q.record.name16, dataSize, 0);
  AppendImageHeader(head, q.record.size, blockSize_);
  for (const uint32_t size : table_) AppendImageTableEntry(head, size);
  if (table_.empty()) {
    if (BuildResult r = payloads_.Begin(head.size(), q.record.name); r.code != EXIT_BUILD_OK) return r;
    if (!payloads_.Write(head)) return payloads_.WriteFailure();
  } else if (BuildResult r = payloads_.EndOpen(head, q.record.name); r.code != EXIT_BUILD_OK) {
    return r;
  }
  events_.recorded(q.file, RecordHeaderBytes(RECORD_WHOLE_FILE, q.record.name16.size()) + dataSize);
  // The empty table_ is what makes Write open the next record.
  table_.clear();
  blockBytes_ = 0;
  ++at_;
  return {};
}

}  // namespace qpatch::authoring
