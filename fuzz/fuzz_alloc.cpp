/*
 * Puts an owner's Allocate and Free in the active hook table and keeps a ledger of what they hand
 * out. The hooks pointer each call receives leads back to that owner, whose mutex covers the
 * ledger, the counters and the refusal flag. Broken rules end in Fail, which aborts.
 */
#include "fuzz/fuzz_alloc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qpatch::fuzz {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

FuzzAllocHooks::FuzzAllocHooks(uint64_t bound, uint64_t heapLimit, uint64_t failAt)
    : table_{{Allocate, Free}, this},
      previous_(SetActiveAllocHooks(&table_.hooks)),
      bound_([bound] { return bound; }),
      heapLimit_(heapLimit),
      failAt_(failAt) {}

FuzzAllocHooks::FuzzAllocHooks(std::function<uint64_t()> bound, uint64_t heapLimit)
    : table_{{Allocate, Free}, this},
      previous_(SetActiveAllocHooks(&table_.hooks)),
      bound_(std::move(bound)),
      heapLimit_(heapLimit),
      failAt_(0) {}

FuzzAllocHooks::~FuzzAllocHooks() {
  SetActiveAllocHooks(previous_);
  Check(live_.empty(), "a block is still allocated when the input is done");
}

bool FuzzAllocHooks::refused() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

uint64_t FuzzAllocHooks::liveBlocks() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

uint64_t FuzzAllocHooks::peakBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return peakBytes_;
}

void* FuzzAllocHooks::Allocate(uint32_t size, const AllocHooks* hooks) {
  // The table is the first member of Table, so the hooks pointer leads back.
  auto* self = reinterpret_cast<const Table*>(hooks)->owner;
  const std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->requests_;
  // The bound is asked with the mutex held, so a bound function must not call refused, liveBlocks
  // or peakBytes on this object.
  Check(size <= self->bound_(), "an allocation larger than the input can justify");
  // Refused requests count too: with failAt_ 3 the third gets null and the fourth is served again.
  // Counting starts at 1, so 0 picks none.
  if (size > self->heapLimit_ || self->requests_ == self->failAt_) {
    self->refused_ = true;
    return nullptr;
  }
  // malloc(0) may return null, which the caller would take for a refusal. The ledger still records
  // 0, the size Free must be told.
  void* block = std::malloc(size == 0 ? 1 : size);
  Check(block != nullptr, "the fuzzer's own heap ran out");
  self->live_.emplace(block, size);
  self->liveBytes_ += size;
  self->peakBytes_ = std::max(self->peakBytes_, self->liveBytes_);
  return block;
}

void FuzzAllocHooks::Free(uint32_t size, void* block, const AllocHooks* hooks) {
  auto* self = reinterpret_cast<const Table*>(hooks)->owner;
  const std::lock_guard<std::mutex> lock(self->mutex_);
  const auto it = self->live_.find(block);
  Check(it != self->live_.end(), "free of a block that is not live");
  Check(it->second == size, "free told a size other than the block's");
  self->live_.erase(it);
  self->liveBytes_ -= size;
  std::free(block);
}

}  // namespace qpatch::fuzz
