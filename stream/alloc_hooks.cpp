#include "stream/alloc_hooks.h"

#include <cstdlib>

namespace qpatch {
namespace {

void* HeapAllocate(uint32_t size, const AllocHooks*) {
  // malloc(0) may return null; a zero-byte request is still a valid block.
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(uint32_t, void* block, const AllocHooks*) { std::free(block); }

const AllocHooks* gActiveHooks = &kHeapAllocHooks;

}  // namespace

constinit const AllocHooks kHeapAllocHooks = {
    .Allocate = HeapAllocate,
    .Free = HeapFree,
};

const AllocHooks* ActiveAllocHooks() { return gActiveHooks; }

const AllocHooks* SetActiveAllocHooks(const AllocHooks* hooks) {
  const AllocHooks* previous = gActiveHooks;
  gActiveHooks = hooks != nullptr ? hooks : &kHeapAllocHooks;
  return previous;
}

}  // namespace qpatch
