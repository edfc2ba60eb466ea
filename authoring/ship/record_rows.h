// The records of one payload as rows, as qpatch list shows them, walked
// through format's one record cursor the way the applier reads them and
// nothing applied. The payload's bytes are the caller's and must outlive
// the walk. One thread per walk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "authoring/system/problem.h"
#include "format/record.h"

namespace qpatch::authoring {

// One record, with what a whole file's image header says of it.
struct RecordRow {
  uint32_t index = 0;   // records before it in the payload
  uint8_t kind = 0;     // RECORD_IN_PLACE, or a whole file's
  std::string name;     // DisplayName (authoring/ship/record_text.h)
  uint64_t stored = 0;  // its data's bytes
  uint64_t offset = 0;  // in place: where its data goes
  // A whole file's image header: readable once its 12 bytes are there,
  // even when no reader would open the image.
  bool imageReadable = false;
  uint64_t decodedSize = 0;
  uint64_t blocks = 0;  // 0 with a block size of 0, which no reader accepts
};

class RecordRows {
 public:
  explicit RecordRows(std::span<const uint8_t> payload);

  // The next record as row: true; false at the end or at a record that
  // does not read, where the walk ends (Stop says which).
  [[nodiscard]] bool Next(RecordRow& row);

  // Once Next has returned false: none at the end; otherwise
  // kRecordStopped, path payloadName, reason the record and why it does not
  // read (FailureText).
  [[nodiscard]] Problem Stop(std::string payloadName) const;

 private:
  std::span<const uint8_t> payload_;
  RecordCursor cursor_;
  bool stopped_ = false;
  uint32_t stoppedAt_ = 0;  // the index of the record that did not read
};

}  // namespace qpatch::authoring
