// The payload files of a patch being built: records written into
// payload-1601.bin, 1602, ..., each file cut before it would pass the
// largest size and hashed as it is written. A whole-file record is written
// as its blocks arrive, before its size is known: its header is filled in
// at the end, its bytes are hashed then (read back), and should it not fit
// after all it is moved to the start of the next payload. So no record is
// ever held in memory. WholeRecords writes the whole-file records over it in
// order as their blocks come. Owns the payload file it has open; one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "authoring/builder/build_summary.h"
#include "authoring/system/file_io.h"
#include "authoring/system/sha256.h"

namespace qpatch::authoring {

class PayloadWriter {
 public:
  // The files go into dir; maxTotal bounds the bytes of all of them together.
  PayloadWriter(const fs::path& dir, uint64_t maxSize, uint64_t maxTotal);

  // Makes room for a record of bytes, starting the next payload file when
  // the current one cannot hold it.
  [[nodiscard]] BuildResult Begin(uint64_t bytes, const std::string& name);

  // Starts a record whose size is known only at its end: headerBytes of
  // zeros stand for its header until EndOpen.
  [[nodiscard]] BuildResult BeginOpen(uint64_t headerBytes);

  // Ends the open record with its header, of the length given to BeginOpen.
  [[nodiscard]] BuildResult EndOpen(std::span<const uint8_t> header, const std::string& name);

  // False when the write failed or would pass maxTotal: WriteFailure says why.
  [[nodiscard]] bool Write(std::span<const uint8_t> data);

  // Closes the last file and appends every file's summary to outputs.
  [[nodiscard]] BuildResult Finish(std::vector<OutputSummary>& outputs);

  // Why the last write failed, naming the file.
  BuildResult WriteFailure() const;

 private:
  BuildResult TooLarge(uint64_t bytes, const std::string& name) const;
  fs::path CurrentPath() const { return dir_ / outputs_.back().name; }
  BuildResult StartNext();
  BuildResult CloseCurrent();
  BuildResult MoveRecordToNext();
  BuildResult HashFromFile(uint64_t from, uint64_t to);

  fs::path dir_;
  uint64_t maxSize_;
  uint64_t maxTotal_;
  uint64_t closed_ = 0;               // bytes of the payload files closed so far
  bool overTotal_ = false;            // a write would have passed maxTotal_
  std::unique_ptr<OutputFile> file_;  // the current payload file, while one is open
  std::unique_ptr<InputFile> reader_; // the same file, to hash what was written
  Sha256 hash_;                       // of the current file's bytes before an open record
  uint64_t size_ = 0;
  bool open_ = false;                 // a record of unknown size is being written
  uint64_t start_ = 0;                // where the open record begins
  std::vector<uint8_t> piece_;
  std::vector<OutputSummary> outputs_;
};

// The whole-file records of a build, written one after another over a
// PayloadWriter as their blocks come, so that the memory held is the blocks
// waiting, whatever the files' sizes. Each block of a record is either
// handed in by the caller, in order (Block), or one the caller kept, taken
// through Events::takeKept as soon as every block before it is written; the
// record's header goes in once its last block is written (at once for an
// empty file).
class WholeRecords {
 public:
  struct File {
    std::string name;       // as problems and the summary name it
    std::u16string name16;  // as the record stores it
    uint64_t size = 0;
  };
  struct Events {
    // The kept block block of file, handed over.
    std::function<std::vector<uint8_t>(size_t file, uint64_t block)> takeKept;
    // Block block of file is written (kept or handed in).
    std::function<void(size_t file, uint64_t block)> written;
    // file's record is written whole: recordBytes with its header.
    std::function<void(size_t file, uint64_t recordBytes)> recorded;
  };

  WholeRecords(PayloadWriter& payloads, uint32_t blockSize, Events events)
      : payloads_(payloads), blockSize_(blockSize), events_(std::move(events)) {}

  // Queues the record of file (the caller's number) after the others;
  // kept(block) says which of its blocks the caller holds. Returns the
  // others, in order: the blocks the caller is to hand to Block for it.
  std::vector<uint64_t> Add(size_t file, File record, const std::function<bool(uint64_t block)>& kept);

  // The next block the caller was to hand in, compressed; then what waits
  // for no other block of the caller's, as Flush.
  [[nodiscard]] BuildResult Block(std::span<const uint8_t> block);

  // Writes the kept blocks and the records that wait for no block of the
  // caller's.
  [[nodiscard]] BuildResult Flush();

 private:
  struct Queued {
    size_t file;
    File record;
    std::vector<char> kept;  // per block: the caller kept it
  };
  BuildResult Write(const Queued& q, std::span<const uint8_t> block);
  BuildResult EndRecord(const Queued& q);

  PayloadWriter& payloads_;
  uint32_t blockSize_;
  Events events_;
  std::vector<Queued> queue_;
  size_t at_ = 0;                // into queue_: the record being written
  std::vector<uint32_t> table_;  // its block sizes so far
  uint64_t blockBytes_ = 0;      // their sum
};

}  // namespace qpatch::authoring
