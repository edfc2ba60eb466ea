/*
 * Serves reads from a block of memory through the stream table. OpenMemoryStream builds the record
 * and sets its table; later calls arrive through that table and cast the Stream pointer back to
 * the record where they need it. Read and Seek share the position, which Seek may leave beyond
 * size, so Read bounds it on each call.
 */
#include "stream/memory_stream.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "stream/alloc_hooks.h"

namespace qpatch {
namespace {

static_assert(std::is_standard_layout_v<MemoryStream>);
static_assert(offsetof(MemoryStream, stream) == 0);

MemoryStream* AsMemoryStream(Stream* s) { return reinterpret_cast<MemoryStream*>(s); }

void MemoryRelease(Stream* s);
void MemoryFlush(Stream* s);
uint32_t MemoryRead(Stream* s, void* buffer, uint32_t count);
uint32_t MemoryWrite(Stream* s, const void* buffer, uint32_t count);
int64_t MemorySeek(Stream* s, int64_t offset, int origin);
int MemoryStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut);

constexpr StreamOps kMemoryStreamOps = {
    .Release = MemoryRelease,
    .Flush = MemoryFlush,
    .Read = MemoryRead,
    .Write = MemoryWrite,
    .Seek = MemorySeek,
    .Stat = MemoryStat,
};

void MemoryRelease(Stream* s) {
  MemoryStream* ms = AsMemoryStream(s);
  // OpenMemoryStream leaves capacity at 0, so the creator's memory is not freed here.
  if (ms->data != nullptr && ms->capacity != 0) {
    HookFree(ms->capacity, const_cast<uint8_t*>(ms->data));
  }
  HookFree(sizeof(MemoryStream), ms);
}

void MemoryFlush(Stream*) {}

uint32_t MemoryRead(Stream* s, void* buffer, uint32_t count) {
  MemoryStream* ms = AsMemoryStream(s);
  uint32_t end = ms->position + count;  // wraps by design
  // With size 10 and position 8, a count of 5 gives 13, cut to 10; a count of 4294967295 wraps to
  // 7, below position, and is also cut to 10. Both read 2 bytes.
  if (end > ms->size || end < ms->position) end = ms->size;
  // Position at or beyond size: nothing is copied and position stays put.
  if (ms->position >= end) return 0;
  const uint32_t n = end - ms->position;
  std::memcpy(buffer, ms->data + ms->position, n);
  ms->position = end;
  return n;
}

uint32_t MemoryWrite(Stream*, const void*, uint32_t) { return 0; }

// Only the low 32 bits of the offset count, and positions wrap: the stream
// never refuses a seek, it just lands where 32-bit arithmetic puts it.
int64_t MemorySeek(Stream* s, int64_t offset, int origin) {
  MemoryStream* ms = AsMemoryStream(s);
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(offset));
  switch (origin) {
    case ORIGIN_BEGIN: ms->position = low; break;
    case ORIGIN_CURRENT: ms->position += low; break;
    // An offset of -3 arrives as 4294967293; with size 10 the sum wraps to 7.
    case ORIGIN_END: ms->position = ms->size + low; break;
    default: break;
  }
  return static_cast<int64_t>(ms->position);
}

int MemoryStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut) {
  const MemoryStream* ms = AsMemoryStream(s);
  if (sizeOut != nullptr) *sizeOut = ms->size;
  if (timeOut != nullptr) *timeOut = 0;
  return 1;
}

}  // namespace

Stream* OpenMemoryStream(const void* data, uint32_t size) {
  auto* ms = static_cast<MemoryStream*>(HookAllocate(sizeof(MemoryStream)));
  if (ms == nullptr) return nullptr;
  std::memset(ms, 0, sizeof(*ms));
  ms->stream.ops = &kMemoryStreamOps;
  if (data != nullptr && size != 0) {
    ms->data = static_cast<const uint8_t*>(data);
    ms->size = size;
  }
  return &ms->stream;
}

}  // namespace qpatch
