// MemoryStream: a read-only stream over a block of memory that its creator
// owns and keeps valid and unchanged until the stream is released. Sizes and
// positions are 32-bit; Seek wraps modulo 2^32 and never fails.
// Threading: one thread at a time.
#pragma once

#include <cstdint>

#include "stream/stream.h"

namespace qpatch {

struct MemoryStream {
  Stream stream;         // ops: the memory stream's table
  uint32_t capacity;     // bytes of a buffer the stream owns; 0: creator's memory
  uint32_t size;         // bytes in the block
  const uint8_t* data;   // first byte of the block; null for an empty stream
  uint32_t position;     // next byte to read; may lie beyond size
};

// A stream at position 0 over data[0, size), which is not copied. A null
// data or a size of 0 gives an empty stream. Null when the record cannot be
// allocated. The caller owns the stream (or the stream stacked on it does).
[[nodiscard]] Stream* OpenMemoryStream(const void* data, uint32_t size);

}  // namespace qpatch
