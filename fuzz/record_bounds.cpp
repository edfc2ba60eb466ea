/*
 * Walks the records of a payload and, for whole files, the blocks of their image, adding up what
 * each record can justify.
 */
#include "fuzz/record_bounds.h"

#include <algorithm>

#include "format/image_header.h"
#include "format/record.h"

namespace qpatch::fuzz {

uint64_t ImageReadBound(const uint8_t* image, uint64_t size) {
  ImageHeader header;
  if (DecodeImageHead(image, size, &header) != IMAGE_OK) return 0;
  uint64_t state = 0;
  ImageWalker walk(header, image, size);
  while (!walk.AtEnd()) {
    // A block that does not read leaves the maximum as it was; AtEnd alone ends the walk.
    ImageBlock block;
    if (walk.Next(&block) == IMAGE_OK) state = std::max<uint64_t>(state, block.decoderState);
  }
  return ImageCacheBytes(header) + state;
}

std::vector<uint64_t> RecordAllocationBounds(const uint8_t* data, uint32_t size, size_t rootUnits) {
  const uint64_t path = sizeof(char16_t) * (rootUnits + kNameUnits);
  std::vector<uint64_t> bounds;
  RecordCursor cursor(data, size);
  PatchRecord record;
  while (!cursor.AtEnd() && cursor.Next(&record) == FAULT_NONE) {
    uint64_t bound = path + kStreamFields;
    // An in-place record stays at path + kStreamFields, whatever dataSize it declares.
    if (record.kind != RECORD_IN_PLACE) {
      bound += record.dataSize + ImageReadBound(record.data, record.dataSize);
    }
    bounds.push_back(bound);
  }
  return bounds;
}

}  // namespace qpatch::fuzz
