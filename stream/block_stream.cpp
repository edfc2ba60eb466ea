#include "stream/block_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "LzmaDec.h"
#include "format/image_header.h"
#include "stream/alloc_hooks.h"
#include "stream/lzma_allocator.h"

namespace qpatch {
namespace {

static_assert(std::is_standard_layout_v<BlockStream>);
static_assert(offsetof(BlockStream, stream) == 0);
static_assert(alignof(BlockStream) >= alignof(uint32_t));

static_assert(kBlockPropsBytes == LZMA_PROPS_SIZE);
constexpr uint32_t kLzmaPropsSize = LZMA_PROPS_SIZE;
constexpr int32_t kNoBlock = -1;
// After a failed load the parent may stand anywhere: no block counts as the
// one just read, so the next load seeks.
constexpr int32_t kParentPositionUnknown = -2;

BlockStream* AsBlockStream(Stream* s) { return reinterpret_cast<BlockStream*>(s); }

void BlockRelease(Stream* s);
void BlockFlush(Stream* s);
uint32_t BlockRead(Stream* s, void* buffer, uint32_t count);
uint32_t BlockWrite(Stream* s, const void* buffer, uint32_t count);
int64_t BlockSeek(Stream* s, int64_t offset, int origin);
int BlockStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut);

constexpr StreamOps kBlockStreamOps = {
    .Release = BlockRelease,
    .Flush = BlockFlush,
    .Read = BlockRead,
    .Write = BlockWrite,
    .Seek = BlockSeek,
    .Stat = BlockStat,
};

// The parent's size and position; false when it cannot tell them. A size
// read from a damaged header or table is checked against them before
// anything is allocated for that size, so a few bytes of image can never ask
// for gigabytes.
bool ParentPlace(Stream* parent, uint64_t* size, uint64_t* position) {
  const int64_t at = StreamSeek(parent, 0, ORIGIN_CURRENT);
  if (StreamStat(parent, size, nullptr) == 0 || at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

ImageHeader HeaderOf(const BlockStream* bs) {
  return {static_cast<uint64_t>(bs->size), bs->blockSize, bs->blockCount};
}

// Parent position of the image's first byte.
int64_t ImageBase(const BlockStream* bs) {
  return bs->dataBase - static_cast<int64_t>(ImageHeadBytes(bs->blockCount));
}

// Decodes block j into destination (the cache, or the caller's buffer where
// block j's bytes belong; either has room for the block's share of the
// file). The block that follows the last one read needs no seek of the
// parent.
bool LoadBlock(BlockStream* bs, uint32_t j, uint8_t* destination) {
  const bool intoCache = destination == bs->cache;
  if (intoCache) bs->cachedBlock = kNoBlock;  // partial output on failure

  const ImageHeader header = HeaderOf(bs);
  const int64_t base = ImageBase(bs);
  uint64_t parentSize = 0;
  uint64_t position = 0;
  const bool placed = ParentPlace(bs->parent, &parentSize, &position);
  // Where the parent's bytes end, so that a block running past them is
  // refused before its bytes are allocated: the read would come back short.
  const auto imageBase = static_cast<uint64_t>(base);
  const uint64_t available = !placed ? kImageBytesUnknown
                             : parentSize > imageBase ? parentSize - imageBase
                                                      : 0;
  ImageWalker walk(header, bs->blockSizes, available);
  if (int64_t{j} != int64_t{bs->lastBlock} + 1) {
    walk.SkipTo(j);
    const int64_t target = base + static_cast<int64_t>(walk.nextOffset());
    if (StreamSeek(bs->parent, target, ORIGIN_BEGIN) != target) {
      bs->lastBlock = kParentPositionUnknown;
      return false;
    }
  } else {
    // The parent stands just behind block j - 1.
    walk.ResumeAt(j, position - imageBase);
  }
  bs->lastBlock = kParentPositionUnknown;

  ImageBlock block;
  // A short block, one that runs past the parent, or one that claims more
  // than its bytes can decode to.
  if (walk.Next(&block) != IMAGE_OK) return false;
  const uint32_t c = block.compressedSize;
  auto* compressed = static_cast<uint8_t*>(HookAllocate(c));
  if (compressed == nullptr) return false;

  bool good = false;
  if (StreamRead(bs->parent, compressed, c) == c) {
    bs->lastBlock = static_cast<int32_t>(j);
    // The output stops at the block's share of the file, which the cache
    // and the caller's buffer both hold: the decoder drops what it produced
    // in a call that meets damaged data, so a longer limit would let bytes
    // past the share, which no reader looks at, fail the block.
    good = DecodeBlock(compressed, c, destination, block.length, block.length);
  }
  HookFree(c, compressed);
  if (good && intoCache) bs->cachedBlock = static_cast<int32_t>(j);
  return good;
}

void BlockRelease(Stream* s) {
  BlockStream* bs = AsBlockStream(s);
  if (bs->parent != nullptr) {
    StreamRelease(bs->parent);
    bs->parent = nullptr;
  }
  HookFree(bs->objectSize, bs);
}

void BlockFlush(Stream*) {}

// The first block of a read always goes through the cache; whole blocks
// inside the range are decoded straight into the caller's buffer; a last,
// partial block goes through the cache again.
uint32_t BlockRead(Stream* s, void* buffer, uint32_t count) {
  BlockStream* bs = AsBlockStream(s);
  int64_t end = bs->position + count;
  if (end > bs->size) {
    end = bs->size;
    count = static_cast<uint32_t>(bs->size - bs->position);
  }
  if (count == 0) return 0;

  auto* out = static_cast<uint8_t*>(buffer);
  const auto i = static_cast<uint32_t>(bs->position / bs->blockSize);
  const auto off = static_cast<uint32_t>(bs->position % bs->blockSize);
  const auto e = static_cast<uint32_t>(end / bs->blockSize);

  if (bs->cachedBlock != static_cast<int32_t>(i) && !LoadBlock(bs, i, bs->cache)) return 0;
  uint32_t done = std::min(bs->blockSize - off, count);
  std::memcpy(out, bs->cache + off, done);

  for (uint32_t j = i + 1; j < e; ++j) {
    if (!LoadBlock(bs, j, out + done)) return 0;
    done += bs->blockSize;
  }
  if (done < count) {
    if (!LoadBlock(bs, e, bs->cache)) return 0;
    std::memcpy(out + done, bs->cache, count - done);
  }
  bs->position += count;
  return count;
}

uint32_t BlockWrite(Stream*, const void*, uint32_t) { return 0; }

int64_t BlockSeek(Stream* s, int64_t offset, int origin) {
  BlockStream* bs = AsBlockStream(s);
  int64_t target;
  switch (origin) {
    case ORIGIN_BEGIN: target = offset; break;
    case ORIGIN_CURRENT: target = bs->position; break;
    case ORIGIN_END: target = bs->size; break;
    default: return -1;
  }
  if (origin != ORIGIN_BEGIN) {
    // position and size are below 2^62, so only a huge offset can overflow.
    if (__builtin_add_overflow(target, offset, &target)) return -1;
  }
  if (target < 0 || target > bs->size) return -1;
  bs->position = target;
  return target;
}

int BlockStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut) {
  const BlockStream* bs = AsBlockStream(s);
  if (sizeOut != nullptr) *sizeOut = static_cast<uint64_t>(bs->size);
  if (timeOut != nullptr) *timeOut = bs->mtime;
  return 1;
}

}  // namespace

bool DecodeBlock(const uint8_t* compressed, uint32_t c, uint8_t* destination, uint32_t room,
                 uint32_t expected) {
  if (c < kLzmaPropsSize) return false;
  SizeT producedLength = room;
  SizeT sourceLength = c - kLzmaPropsSize;
  ELzmaStatus status;
  // The result code is not consulted: a caller's room is the block's share
  // of the file, and the decoder stopped at it reports that it did not see
  // the stream's end, while a block whose data ends before room reports an
  // input-end error; either is good when it produced expected bytes.
  LzmaDecode(destination, &producedLength, compressed + kLzmaPropsSize, &sourceLength, compressed,
             kLzmaPropsSize, LZMA_FINISH_ANY, &status, LzmaAllocator());
  return producedLength >= expected;
}

Stream* OpenBlockStream(Stream* parent) {
  if (parent == nullptr) return nullptr;

  uint8_t stored[kImageHeaderBytes];
  const uint32_t got = StreamRead(parent, stored, kImageHeaderBytes);
  ImageHeader header;
  if (DecodeImageHeader(stored, got, &header) != IMAGE_OK) return nullptr;
  // The parent stands just behind the header; the image began 12 bytes back.
  uint64_t parentSize = 0;
  uint64_t position = 0;
  const uint64_t available = !ParentPlace(parent, &parentSize, &position) ? kImageBytesUnknown
                             : parentSize > position ? kImageHeaderBytes + parentSize - position
                                                     : kImageHeaderBytes;
  // The table cut short, or a size its bytes cannot decode to.
  if (CheckImageHead(header, available) != IMAGE_OK) return nullptr;
  const uint64_t size = header.size;
  const uint32_t blockSize = header.blockSize;
  const uint64_t blockCount = header.blockCount;

  // The header's allocation size fits in 32 bits (DecodeImageHeader), and
  // this one is no larger: the fields within their count, the cache within
  // a block.
  static_assert(sizeof(BlockStream) <= kImageReaderFieldBytes);
  const uint64_t tableBytes64 = ImageTableBytes(blockCount);
  const uint64_t objectSize = sizeof(BlockStream) + tableBytes64 + ImageCacheBytes(header);

  auto* bs = static_cast<BlockStream*>(HookAllocate(static_cast<uint32_t>(objectSize)));
  if (bs == nullptr) return nullptr;
  std::memset(bs, 0, static_cast<size_t>(objectSize));

  auto* bytes = reinterpret_cast<uint8_t*>(bs);
  bs->stream.ops = &kBlockStreamOps;
  bs->objectSize = static_cast<uint32_t>(objectSize);
  bs->parent = parent;
  bs->mtime = 0;
  bs->size = static_cast<int64_t>(size);  // below 2^62: N x blockSize is bounded above
  bs->position = 0;
  bs->blockCount = static_cast<uint32_t>(blockCount);
  bs->blockSize = blockSize;
  bs->lastBlock = kNoBlock;
  bs->cachedBlock = kNoBlock;
  bs->blockSizes = reinterpret_cast<uint32_t*>(bytes + sizeof(BlockStream));
  bs->cache = bytes + sizeof(BlockStream) + tableBytes64;

  const auto tableBytes = static_cast<uint32_t>(tableBytes64);
  if (StreamRead(parent, bs->blockSizes, tableBytes) != tableBytes) {
    HookFree(bs->objectSize, bs);
    return nullptr;
  }
  DecodeImageTable(bs->blockSizes, bs->blockCount);
  bs->dataBase = StreamSeek(parent, 0, ORIGIN_CURRENT);
  return &bs->stream;
}

}  // namespace qpatch
