// AllocHooks: the one allocator table through which the stream library and
// the record applier take all their memory. Free is told the size that was
// passed to the Allocate that produced the block; every caller passes it.
// Threading: the heap hooks are as safe as the process heap. The active table
// is process-wide and is replaced only by tests, before any stream exists.
#pragma once

#include <cstdint>

namespace qpatch {

struct AllocHooks {
  // A block of at least size bytes, or null when memory is exhausted.
  void* (*Allocate)(uint32_t size, const AllocHooks* hooks);
  // Returns a block; size is the value its Allocate was given.
  void (*Free)(uint32_t size, void* block, const AllocHooks* hooks);
};

// The process heap; Free ignores size and hooks.
extern const AllocHooks kHeapAllocHooks;

// The table every allocation goes through: kHeapAllocHooks unless a test
// has installed its own checking table.
const AllocHooks* ActiveAllocHooks();

// Installs hooks (null restores the heap) and returns the previous table.
// For tests only: not synchronised with allocations in flight.
const AllocHooks* SetActiveAllocHooks(const AllocHooks* hooks);

// How many HookAllocate calls of the process have found no memory. The
// applier gives no memory and bad data one result (APPLY_CORRUPT); a caller
// that must tell them apart compares the count before and after its call.
uint64_t HookAllocationFailures();
void CountHookAllocationFailure();

inline void* HookAllocate(uint32_t size) {
  const AllocHooks* hooks = ActiveAllocHooks();
  void* block = hooks->Allocate(size, hooks);
  if (block == nullptr) CountHookAllocationFailure();
  return block;
}
inline void HookFree(uint32_t size, void* block) {
  const AllocHooks* hooks = ActiveAllocHooks();
  hooks->Free(size, block, hooks);
}

}  // namespace qpatch
