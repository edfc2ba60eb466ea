// FuzzAllocHooks: the allocator table the fuzz targets run their code under.
// It keeps every live block with its size and stops the process (abort, which
// libFuzzer and the regression driver report as a crash) on a Free told the
// wrong size, a Free of a block it never gave out, a request larger than the
// input can justify, or a block still live when the input is done. Requests
// above the heap limit, and the k-th request when told so, are refused with
// null, as an exhausted heap refuses them.
// Installed process-wide for its lifetime (RAII), by one thread; the code
// under test may allocate and free from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "stream/alloc_hooks.h"

namespace qpatch::fuzz {

class FuzzAllocHooks {
 public:
  // bound: the largest request the code may make for this input (a larger
  // one is a fault). heapLimit: larger requests are refused with null.
  // failAt: the failAt-th request (1-based) is refused; 0: none.
  FuzzAllocHooks(uint64_t bound, uint64_t heapLimit, uint64_t failAt = 0);
  // The same with a bound that changes as the code goes on (asked at every
  // request), such as the bound of the record being applied.
  FuzzAllocHooks(std::function<uint64_t()> bound, uint64_t heapLimit);
  // Aborts when a block is still live.
  ~FuzzAllocHooks();
  FuzzAllocHooks(const FuzzAllocHooks&) = delete;
  FuzzAllocHooks& operator=(const FuzzAllocHooks&) = delete;

  // True once any request has been refused.
  bool refused() const;
  uint64_t liveBlocks() const;
  // The most bytes live at once so far.
  uint64_t peakBytes() const;

 private:
  struct Table {
    AllocHooks hooks;
    FuzzAllocHooks* owner;
  };
  static void* Allocate(uint32_t size, const AllocHooks* hooks);
  static void Free(uint32_t size, void* block, const AllocHooks* hooks);

  Table table_;
  const AllocHooks* previous_;
  mutable std::mutex mutex_;  // guards the fields below
  uint64_t liveBytes_ = 0;
  uint64_t peakBytes_ = 0;
  std::unordered_map<void*, uint32_t> live_;
  std::function<uint64_t()> bound_;
  uint64_t heapLimit_;
  uint64_t failAt_;
  uint64_t requests_ = 0;
  bool refused_ = false;
};

// Reports an invariant that does not hold and aborts.
[[noreturn]] void Fail(const char* what);

// Aborts with what unless condition holds.
inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

}  // namespace qpatch::fuzz
