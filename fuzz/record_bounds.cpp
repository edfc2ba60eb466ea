#include "fuzz/record_bounds.h"

#include "format/image_header.h"
#include "format/record.h"

namespace qpatch::fuzz {

std::vector<uint64_t> RecordAllocationBounds(const uint8_t* data, uint32_t size, size_t rootUnits) {
  const uint64_t path = sizeof(char16_t) * (rootUnits + kNameUnits);
  std::vector<uint64_t> bounds;
  RecordCursor cursor(data, size);
  PatchRecord record;
  while (!cursor.AtEnd() && cursor.Next(&record) == FAULT_NONE) {
    uint64_t bound = path + kStreamFields;
    if (record.kind != RECORD_IN_PLACE) {
      ImageHeader header;
      (void)DecodeImageHeader(record.data, record.dataSize, &header);
      bound += record.dataSize + header.blockSize + kDecoderTables;
    }
    bounds.push_back(bound);
  }
  return bounds;
}

}  // namespace qpatch::fuzz
