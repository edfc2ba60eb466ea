#include "format/image_header.h"

#include <cstring>

namespace qpatch {

int DecodeImageHeader(const uint8_t* bytes, uint64_t available, ImageHeader* header) {
  *header = {0, 0, 0};
  if (available < kImageHeaderBytes) return IMAGE_CUT_HEADER;
  header->size = LoadLe64(bytes);
  header->blockSize = LoadLe32(bytes + 8);
  if (header->blockSize == 0) return IMAGE_NO_BLOCK_SIZE;
  header->blockCount = ImageBlockCount(header->size, header->blockSize);
  if (header->blockCount > UINT32_MAX) return IMAGE_TOO_MANY_BLOCKS;
  return IMAGE_OK;
}

int CheckImageLayout(const uint8_t* bytes, uint64_t available, uint64_t* faultBlock) {
  *faultBlock = 0;
  ImageHeader header;
  if (const int fault = DecodeImageHeader(bytes, available, &header); fault != IMAGE_OK) return fault;
  uint64_t end = ImageHeadBytes(header.blockCount);
  if (end > available) return IMAGE_CUT_TABLE;
  const uint8_t* table = bytes + kImageHeaderBytes;
  for (uint64_t k = 0; k < header.blockCount; ++k) {
    const uint32_t c = ImageTableEntry(table, k);
    *faultBlock = k;
    if (c < kBlockPropsBytes) return IMAGE_SHORT_BLOCK;
    end += c;
    if (end > available) return IMAGE_CUT_BLOCKS;
  }
  *faultBlock = 0;
  return IMAGE_OK;
}

void DecodeImageTable(uint32_t* entries, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t stored[kImageTableEntryBytes];
    std::memcpy(stored, &entries[k], sizeof(stored));
    entries[k] = LoadLe32(stored);
  }
}

void AppendImageHeader(std::vector<uint8_t>& out, uint64_t size, uint32_t blockSize) {
  AppendLe64(out, size);
  AppendLe32(out, blockSize);
}

void AppendImageTableEntry(std::vector<uint8_t>& out, uint32_t compressedSize) {
  AppendLe32(out, compressedSize);
}

}  // namespace qpatch
