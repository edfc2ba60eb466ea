// CheckingAllocHooks: an AllocHooks table for tests that keeps every live
// block with its size, records a Free whose size differs from the Allocate,
// tracks the peak of live bytes, and can fail the k-th allocation.
// Installed process-wide for its lifetime (RAII). Allocate and Free may be
// called from any thread (the applier's decoders); the counters are read
// by the test once those threads are joined.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "stream/alloc_hooks.h"

namespace qpatch::testing {

class CheckingAllocHooks {
 public:
  CheckingAllocHooks();
  ~CheckingAllocHooks();
  CheckingAllocHooks(const CheckingAllocHooks&) = delete;
  CheckingAllocHooks& operator=(const CheckingAllocHooks&) = delete;

  // Allocation number k (1-based, counted from now) returns null; 0: never.
  void FailAllocation(uint64_t k) { failAt_ = k == 0 ? 0 : allocations_ + k; }

  uint64_t allocations() const { return allocations_; }
  uint64_t liveBlocks() const { return live_.size(); }
  uint64_t liveBytes() const { return liveBytes_; }
  uint64_t peakLiveBytes() const { return peakLiveBytes_; }
  // Every mismatched or unknown Free, one line each; empty when all is well.
  const std::string& errors() const { return errors_; }

 private:
  struct Table {
    AllocHooks hooks;
    CheckingAllocHooks* owner;
  };
  static void* Allocate(uint32_t size, const AllocHooks* hooks);
  static void Free(uint32_t size, void* block, const AllocHooks* hooks);

  std::mutex mutex_;  // guards everything below
  Table table_;
  const AllocHooks* previous_;
  std::map<void*, uint32_t> live_;
  uint64_t allocations_ = 0;
  uint64_t failAt_ = 0;
  uint64_t liveBytes_ = 0;
  uint64_t peakLiveBytes_ = 0;
  std::string errors_;
};

}  // namespace qpatch::testing
