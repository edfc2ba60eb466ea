#include "stream/alloc_hooks.h"

#include <atomic>
#include <cstdlib>

namespace qpatch {
namespace {

void* HeapAllocate(uint32_t size, const AllocHooks*) {
  // malloc(0) may return null; a zero-byte request is still a valid block.
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(uint32_t, void* block, const AllocHooks*) { std::free(block); }

const AllocHooks* gActiveHooks = &kHeapAllocHooks;
std::atomic<uint64_t> gAllocationFailures{0};  // only ever counts up

}  // namespace

constinit const AllocHooks kHeapAllocHooks = {
    .Allocate = HeapAllocate,
    .Free = HeapFree,
};

const AllocHooks* ActiveAllocHooks() { return gActiveHooks; }

uint64_t HookAllocationFailures() { return gAllocationFailures.load(std::memory_order_relaxed); }

void CountHookAllocationFailure() { gAllocationFailures.fetch_add(1, std::memory_order_relaxed); }

const AllocHooks* SetActiveAllocHooks(const AllocHooks* hooks) {
  const AllocHooks* previous = gActiveHooks;
  gActiveHooks = hooks != nullptr ? hooks : &kHeapAllocHooks;
  return previous;
}

}  // namespace qpatch
