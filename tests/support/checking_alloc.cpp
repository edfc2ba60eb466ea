/*
 * Installs a recording allocator as the active hooks for the object's lifetime and puts the
 * previous table back on destruction. The static callbacks find their object through the hooks
 * pointer and update its map and totals under its mutex.
 */
#include "tests/support/checking_alloc.h"

#include <cstdlib>

namespace qpatch::testing {

CheckingAllocHooks::CheckingAllocHooks()
    : table_{{Allocate, Free}, this}, previous_(SetActiveAllocHooks(&table_.hooks)) {}

CheckingAllocHooks::~CheckingAllocHooks() {
  SetActiveAllocHooks(previous_);
  for (auto& [block, size] : live_) std::free(block);
}

void* CheckingAllocHooks::Allocate(uint32_t size, const AllocHooks* hooks) {
  // The table is the first member of Table, so the hooks pointer leads back.
  auto* self = reinterpret_cast<const Table*>(hooks)->owner;
  const std::lock_guard lock(self->mutex_);
  ++self->allocations_;
  if (self->failAt_ != 0 && self->allocations_ == self->failAt_) return nullptr;
  // malloc(0) may return null, which would look like a failure, so one byte is taken while the map
  // still records 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  self->live_[block] = size;
  self->liveBytes_ += size;
  if (self->liveBytes_ > self->peakLiveBytes_) self->peakLiveBytes_ = self->liveBytes_;
  return block;
}

void CheckingAllocHooks::Free(uint32_t size, void* block, const AllocHooks* hooks) {
  auto* self = reinterpret_cast<const Table*>(hooks)->owner;
  const std::lock_guard lock(self->mutex_);
  auto it = self->live_.find(block);
  if (it == self->live_.end()) {
    self->errors_ += "free of a block that is not live\n";
    return;
  }
  if (it->second != size) {
    // A wrong size is only reported; the block is still freed and the totals use the recorded
    // size.
    self->errors_ += "free told " + std::to_string(size) + " bytes for a block of " +
                     std::to_string(it->second) + "\n";
  }
  self->liveBytes_ -= it->second;
  self->live_.erase(it);
  std::free(block);
}

}  // namespace qpatch::testing
