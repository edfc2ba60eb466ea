#include "authoring/ship/record_rows.h"

#include "authoring/ship/record_text.h"
#include "format/image_header.h"
#include "patch/apply_records.h"

namespace qpatch::authoring {

RecordRows::RecordRows(std::span<const uint8_t> payload)
    : payload_(payload), cursor_(payload.data(), static_cast<uint32_t>(payload.size())) {}

bool RecordRows::Next(RecordRow& row) {
  if (stopped_ || cursor_.AtEnd()) return false;
  const uint32_t index = cursor_.index();
  PatchRecord record;
  if (cursor_.Next(&record) != FAULT_NONE) {
    stopped_ = true;
    stoppedAt_ = index;
    return false;
  }
  row = RecordRow{};
  row.index = index;
  row.kind = record.kind;
  row.name = DisplayName(record);
  row.stored = record.dataSize;
  if (record.kind == RECORD_IN_PLACE) {
    row.offset = record.offset;
    return true;
  }
  ImageHeader header{};
  const int fault = DecodeImageHeader(record.data, record.dataSize, &header);
  row.imageReadable = fault != IMAGE_CUT_HEADER;
  row.decodedSize = header.size;
  row.blocks = header.blockCount;
  return true;
}

Problem RecordRows::Stop(std::string payloadName) const {
  if (!stopped_) return {};
  return Problem(ProblemCode::kRecordStopped, Side::kNone, std::move(payloadName), {}, {},
                 FailureText(payload_.data(), static_cast<uint32_t>(payload_.size()),
                             {stoppedAt_, cursor_.offset()}, APPLY_CORRUPT));
}

}  // namespace qpatch::authoring
