// BlockStream: read-only stream over a block-compressed image read from a
// parent stream. The file is cut into blocks of blockSize bytes, each
// compressed on its own with LZMA; a table of compressed sizes lets any block
// be found without decoding the others. One decoded block is cached.
//
// The image's layout and its header codec are in format/image_header.h.
//
// Ownership: once OpenBlockStream succeeds the block stream owns its parent
// and releases it in its own Release. Threading: a stream is used by one
// thread at a time; DecodeBlock on any thread.
#pragma once

#include <cstdint>

#include "stream/stream.h"

namespace qpatch {

// The fields, the table (4 x N bytes) and the cache (ImageCacheBytes: one
// block, or the whole file when it is smaller) live in one allocation of
// objectSize bytes, in that order.
struct BlockStream {
  Stream stream;         // ops: the block stream's table
  uint32_t objectSize;   // size of the single allocation, told to Free
  Stream* parent;        // image source; owned once open
  int64_t dataBase;      // parent position of the first byte of block 0
  int64_t mtime;         // reported by Stat; always 0
  int64_t size;          // uncompressed size from the header
  int64_t position;      // next uncompressed byte; 0 <= position <= size
  uint32_t blockCount;   // N
  uint32_t blockSize;    // uncompressed bytes per block (the last may be short)
  int32_t lastBlock;     // block last read from the parent; the parent stands
                         // just behind it. -1 after open.
  int32_t cachedBlock;   // block whose decoded bytes the cache holds, or -1
  uint8_t* cache;        // min(blockSize, size) bytes behind the table
  uint32_t* blockSizes;  // N compressed sizes, right behind the fields
};

// Reads the 12-byte header and the table from parent, which must stand at
// the first byte of an image. Null when parent is null, the header or table
// is cut short, the block size is 0, the size cannot come out of the bytes
// the parent holds after the table (CheckImageHead), N or the allocation
// size does not fit in 32 bits, or memory runs out; the caller then still
// owns parent (which may have been read past the header). Nothing is
// allocated before those checks. The table is not validated here: a bad
// entry (ImageWalker's faults) makes the Read that needs its block return 0.
[[nodiscard]] Stream* OpenBlockStream(Stream* parent);

// Decodes one stored block of c bytes (kBlockPropsBytes properties, then raw
// LZMA data) into destination, which has room for room bytes, with one
// LzmaDecode through LzmaAllocator: the one decoding of a block, shared by
// the block stream and the decoders that run ahead of the applier. True when
// c holds the properties and at least expected bytes came out; false for a
// short block, damaged data or no memory. Safe on any thread: touches only
// its arguments and AllocHooks.
[[nodiscard]] bool DecodeBlock(const uint8_t* compressed, uint32_t c, uint8_t* destination,
                               uint32_t room, uint32_t expected);

}  // namespace qpatch
