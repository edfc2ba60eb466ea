/*
 * Serves the LZMA SDK's allocate and free callbacks from AllocHooks, handing out addresses that
 * lie 4 bytes into each underlying allocation.
 */
#include "stream/lzma_allocator.h"

#include <cstdint>
#include <cstring>

#include "Types.h"
#include "stream/alloc_hooks.h"

namespace qpatch {
namespace {

constexpr uint32_t kPrefix = 4;

void* LzmaAllocate(void*, size_t size) {
  // Keeps the sum below within 32 bits: the largest request let through, 4294967291 bytes, makes a
  // block of 4294967295.
  if (size > UINT32_MAX - kPrefix) return nullptr;
  const auto size32 = static_cast<uint32_t>(size);
  auto* block = static_cast<uint8_t*>(HookAllocate(size32 + kPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size32, kPrefix);
  return block + kPrefix;
}

void LzmaFree(void*, void* address) {
  if (address == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(address) - kPrefix;
  uint32_t size32;
  std::memcpy(&size32, block, kPrefix);
  HookFree(size32 + kPrefix, block);
}

ISzAlloc gLzmaAllocator = {LzmaAllocate, LzmaFree};

}  // namespace

ISzAlloc* LzmaAllocator() { return &gLzmaAllocator; }

}  // namespace qpatch
